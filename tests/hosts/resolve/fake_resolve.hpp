// In-memory stand-ins for Resolve's project, timelines, items and media pool. They behave as
// the adapter relies on (appending goes to the current timeline, a taken timeline name is
// refused) and record every call that changes something, in order.
#pragma once

#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "hosts/resolve/resolve_objects.hpp"

namespace brindo::testkit {

// Not zero, so that code mixing absolute frames with offsets from the timeline's start gives a
// visibly wrong number: an item at 86412 belongs to marker frame 12.
inline constexpr long long TIMELINE_START = 86400;

// The properties are public and returned as they stand at the time of the call, so a test can
// change, erase or null them after the clip is on a timeline.
struct FakeMediaPoolItem : ResolveMediaPoolItem {
    explicit FakeMediaPoolItem(Json props) : properties(std::move(props)) {}
    Json properties;
    Json GetClipProperty() override { return properties; }
};

// Keeps two unrelated ranges: source_start and source_end count frames of the media file, start
// and duration place the item on the timeline, with start absolute. A null media stands for an
// item with no media pool entry.
struct FakeTimelineItem : ResolveTimelineItem {
    std::shared_ptr<ResolveMediaPoolItem> media;
    long long source_start = 0;
    long long source_end = 0;
    std::string name;
    long long start = 0;
    long long duration = 0;

    std::shared_ptr<ResolveMediaPoolItem> GetMediaPoolItem() override { return media; }
    long long GetSourceStartFrame() override { return source_start; }
    long long GetSourceEndFrame() override { return source_end; }
    std::string GetName() override { return name; }
    long long GetStart() override { return start; }
    long long GetDuration() override { return duration; }
};

// The defaulted comparison covers all the fields, so comparing two lists of markers checks frames,
// colours, texts and order at once.
struct AddedMarker {
    long long frame = 0;
    std::string color, name, note;
    long long duration = 0;
    std::string custom_data;
    friend bool operator==(const AddedMarker&, const AddedMarker&) = default;
};

// Lets GoogleTest print readable markers when a comparison fails; the quotes make an empty
// custom_data visible.
inline std::ostream& operator<<(std::ostream& out, const AddedMarker& m) {
    return out << "{" << m.frame << ", " << m.color << ", " << m.name << ", " << m.note << ", "
               << m.duration << ", '" << m.custom_data << "'}";
}

// Markers read and markers written are kept apart: a test fills markers for GetMarkers, and
// AddMarker stores into added, so what the code under test writes never changes what it reads.
struct FakeTimeline : ResolveTimeline {
    explicit FakeTimeline(std::string timeline_name) : name(std::move(timeline_name)) {}
    std::string name;
    long long start_frame = TIMELINE_START;
    Json frame_rate = "30";
    std::vector<std::shared_ptr<FakeTimelineItem>> video1;
    std::map<long long, std::string> markers;
    std::set<long long> refused_marker_frames;  // AddMarker answers false there
    std::vector<AddedMarker> added;

    // The next free absolute frame on video track 1.
    long long end_of_track() const {
        // Needs video1 in timeline order, since it looks at the last item only. After a first clip
        // of 60 frames it gives 86400 + 60 = 86460.
        return video1.empty() ? start_frame : video1.back()->start + video1.back()->duration;
    }
    std::shared_ptr<FakeTimelineItem> add_clip(const std::string& clip_name, long long duration,
                                               Json properties) {
        auto item = std::make_shared<FakeTimelineItem>();
        item->media = std::make_shared<FakeMediaPoolItem>(std::move(properties));
        item->name = clip_name;
        item->start = end_of_track();
        item->duration = duration;
        // The source range starts at 100 rather than 0, so a mix-up of source and timeline frames
        // shows. A clip of 50 frames gets 100 to 150, the end being one past its last frame.
        item->source_start = 100;
        item->source_end = 100 + duration;
        video1.push_back(item);
        return item;
    }

    std::string GetName() override { return name; }
    std::vector<std::shared_ptr<ResolveTimelineItem>> GetItemListInTrack(
        const std::string& track_type, int index) override {
        // Track numbers count from 1, and video track 1 is the only one that holds anything.
        if (track_type != "video" || index != 1) return {};
        return {video1.begin(), video1.end()};
    }
    long long GetStartFrame() override { return start_frame; }
    std::map<long long, std::string> GetMarkers() override { return markers; }
    Json GetSetting(const std::string& setting) override {
        return setting == "timelineFrameRate" ? frame_rate : Json(nullptr);
    }
    bool AddMarker(long long frame, const std::string& color, const std::string& marker_name,
                   const std::string& note, long long duration,
                   const std::string& custom_data) override {
        // Recorded before the answer is worked out, so a refused attempt is in the list too.
        added.push_back({frame, color, marker_name, note, duration, custom_data});
        return !refused_marker_frames.contains(frame);
    }
};

// The pool keeps a reference to its project and the project owns the pool, so one of them must be
// declared ahead. The pool's methods that use the project's members are defined after both types.
struct FakeProject;

// Failures are set up by the test before the call: each counter is used up one attempt at a time
// and the attempts after that succeed. Failed attempts are still logged and recorded.
struct FakeMediaPool : ResolveMediaPool {
    explicit FakeMediaPool(FakeProject& owner) : project(owner) {}
    FakeProject& project;
    // Every import yields an item with these properties, whatever path was given.
    Json imported_properties = Json{{"File Path", "/renders/vimbal_x.mp4"}, {"Frames", "90"}};
    bool import_fails = false;
    int create_failures = 0;  // the first n creations fail
    int append_failures = 0;  // the first n appends fail
    std::vector<std::string> imported;
    int create_calls = 0;
    std::vector<ResolveClipInfo> appended;
    // Borrowed from the project, whose constructor sets it; the methods below use it without a
    // null check.
    std::vector<std::string>* log = nullptr;

    std::vector<std::shared_ptr<ResolveMediaPoolItem>> ImportMedia(
        const std::vector<std::string>& paths) override;
    std::shared_ptr<ResolveTimeline> CreateEmptyTimeline(const std::string& name) override;
    std::vector<std::shared_ptr<ResolveTimelineItem>> AppendToTimeline(
        const std::vector<ResolveClipInfo>& clips) override;
};

struct FakeProject : ResolveProject {
    // The pool holds a reference to this project and a pointer to its log, so the project has to
    // stay at the address where it was built.
    FakeProject() : pool(std::make_shared<FakeMediaPool>(*this)) { pool->log = &log; }
    std::vector<std::shared_ptr<FakeTimeline>> timelines;
    std::shared_ptr<FakeMediaPool> pool;
    std::shared_ptr<FakeTimeline> current;
    std::vector<std::string> log;  // the changing calls, in order

    std::shared_ptr<FakeTimeline> add_timeline(const std::string& name) {
        timelines.push_back(std::make_shared<FakeTimeline>(name));
        return timelines.back();
    }

    int GetTimelineCount() override { return static_cast<int>(timelines.size()); }
    std::shared_ptr<ResolveTimeline> GetTimelineByIndex(int index) override {
        // Indexes run from 1 to the count; 0 and anything beyond the count give null.
        if (index < 1 || index > static_cast<int>(timelines.size())) return nullptr;
        return timelines[static_cast<std::size_t>(index - 1)];
    }
    std::shared_ptr<ResolveMediaPool> GetMediaPool() override { return pool; }
    bool SetCurrentTimeline(const std::shared_ptr<ResolveTimeline>& timeline) override {
        // A timeline that is not a FakeTimeline leaves current null and the call answers false.
        // The argument itself must not be null, because its name is logged next.
        current = std::dynamic_pointer_cast<FakeTimeline>(timeline);
        log.push_back("SetCurrentTimeline " + timeline->GetName());
        return current != nullptr;
    }
};

inline std::vector<std::shared_ptr<ResolveMediaPoolItem>> FakeMediaPool::ImportMedia(
    const std::vector<std::string>& paths) {
    log->push_back("ImportMedia");
    // The paths are kept even when the import is about to fail, so a test can see that it was
    // tried.
    imported.insert(imported.end(), paths.begin(), paths.end());
    if (import_fails) return {};
    return {std::make_shared<FakeMediaPoolItem>(imported_properties)};
}

inline std::shared_ptr<ResolveTimeline> FakeMediaPool::CreateEmptyTimeline(
    const std::string& name) {
    ++create_calls;
    log->push_back("CreateEmptyTimeline " + name);
    // A queued failure is used up before the name is looked at, so it hits free and taken names
    // alike.
    if (create_failures > 0) {
        --create_failures;
        return nullptr;
    }
    for (const auto& timeline : project.timelines) {
        if (timeline->name == name) return nullptr;
    }
    // The new timeline is listed but not made current; that takes a SetCurrentTimeline call.
    return project.add_timeline(name);
}

inline std::vector<std::shared_ptr<ResolveTimelineItem>> FakeMediaPool::AppendToTimeline(
    const std::vector<ResolveClipInfo>& clips) {
    log->push_back("AppendToTimeline");
    // With one clip per call, the size of this list is also the number of append attempts.
    appended.insert(appended.end(), clips.begin(), clips.end());
    if (append_failures > 0) {
        --append_failures;
        return {};
    }
    std::vector<std::shared_ptr<ResolveTimelineItem>> items;
    for (const ResolveClipInfo& clip : clips) {
        auto item = std::make_shared<FakeTimelineItem>();
        item->media = clip.media_pool_item;
        // The target is the current timeline, so one must have been set before an append can
        // succeed.
        item->start = project.current->end_of_track();
        // end_frame is inclusive: 0 to 89 is 90 frames.
        item->duration = clip.end_frame - clip.start_frame + 1;
        project.current->video1.push_back(item);
        items.push_back(item);
    }
    return items;
}

}  // namespace brindo::testkit
