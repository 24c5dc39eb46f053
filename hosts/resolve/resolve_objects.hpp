// The few DaVinci Resolve scripting objects the timeline adapter talks to, as abstract classes.
// The Python module wraps Resolve's own objects in them and the tests use in-memory fakes.
// Each method keeps the name of the one scripting call it stands for, so the mapping to
// Resolve stays one to one and nothing else of Resolve's interface is assumed.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/json_text.hpp"

namespace brindo {

class ResolveMediaPoolItem {
  public:
    virtual ~ResolveMediaPoolItem() = default;
    // The clip's properties by name ("File Path", "FPS", "Frames", ...) with the values as
    // Resolve gives them, usually text; null when Resolve returns nothing.
    virtual Json GetClipProperty() = 0;
};

class ResolveTimelineItem {
  public:
    virtual ~ResolveTimelineItem() = default;
    // Null when the item has no media (a title or a generator).
    virtual std::shared_ptr<ResolveMediaPoolItem> GetMediaPoolItem() = 0;
    virtual long long GetSourceStartFrame() = 0;
    virtual long long GetSourceEndFrame() = 0;
    virtual std::string GetName() = 0;
    // Absolute frame on the item's timeline (the timeline's start frame is not subtracted).
    virtual long long GetStart() = 0;
    virtual long long GetDuration() = 0;
};

class ResolveTimeline {
  public:
    virtual ~ResolveTimeline() = default;
    virtual std::string GetName() = 0;
    // The items of one track in timeline order; empty when Resolve returns nothing.
    virtual std::vector<std::shared_ptr<ResolveTimelineItem>> GetItemListInTrack(
        const std::string& track_type, int index) = 0;
    // The frame number the timeline starts at, for example 86400.
    virtual long long GetStartFrame() = 0;
    // Marker colours by marker frame, frames counted from the timeline's first frame; empty
    // when the timeline has no markers or Resolve returns nothing.
    virtual std::map<long long, std::string> GetMarkers() = 0;
    // A timeline setting as Resolve gives it (text or a number), null when absent.
    virtual Json GetSetting(const std::string& name) = 0;
    // `frame` counts from the timeline's first frame (0 is the first), unlike item positions.
    virtual bool AddMarker(long long frame, const std::string& color, const std::string& name,
                           const std::string& note, long long duration,
                           const std::string& custom_data) = 0;
};

// One entry of AppendToTimeline's list; Resolve receives it as the object
// {"mediaPoolItem": ..., "startFrame": ..., "endFrame": ...} with the keys in this order.
struct ResolveClipInfo {
    std::shared_ptr<ResolveMediaPoolItem> media_pool_item;
    long long start_frame = 0;
    long long end_frame = 0;
};

class ResolveMediaPool {
  public:
    virtual ~ResolveMediaPool() = default;
    // The imported items; empty when the import failed.
    virtual std::vector<std::shared_ptr<ResolveMediaPoolItem>> ImportMedia(
        const std::vector<std::string>& paths) = 0;
    // Null when Resolve refuses, for instance for a name another timeline already has.
    virtual std::shared_ptr<ResolveTimeline> CreateEmptyTimeline(const std::string& name) = 0;
    // Appends to the project's current timeline; empty when Resolve refused the clips.
    virtual std::vector<std::shared_ptr<ResolveTimelineItem>> AppendToTimeline(
        const std::vector<ResolveClipInfo>& clips) = 0;
};

class ResolveProject {
  public:
    virtual ~ResolveProject() = default;
    virtual int GetTimelineCount() = 0;
    // `index` runs from 1 to the count; null when Resolve has no timeline there.
    virtual std::shared_ptr<ResolveTimeline> GetTimelineByIndex(int index) = 0;
    virtual std::shared_ptr<ResolveMediaPool> GetMediaPool() = 0;
    virtual bool SetCurrentTimeline(const std::shared_ptr<ResolveTimeline>& timeline) = 0;
};

}  // namespace brindo
