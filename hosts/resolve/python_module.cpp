// The Python module `resolve_apply` for host scripts inside DaVinci Resolve. Resolve's own
// scripting objects are wrapped, call by call, into the adapter's object interface: every
// method calls the Python method of the same name, so plain Python objects with those methods
// serve just as well (the tests use such fakes). Values cross as Python's own types: dicts,
// lists, numbers, text, and the Resolve objects themselves.
#include <pybind11/iostream.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>
#include <utility>

#include "engine/jobs/clip_jobs.hpp"
#include "engine/jobs/job_common.hpp"
#include "engine/sys/paths.hpp"
#include "hosts/resolve/timeline_adapter.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace brindo {
namespace {

inline constexpr const char* MSG_TIMELINE_FILE_MISSING =
    "No se encontro el archivo de la timeline editable: ";
// The quote opened here is closed by the code that appends the file name.
inline constexpr const char* MSG_TIMELINE_IMPORT_FAILED =
    "Resolve no pudo importar la timeline editable '";

// Converts by testing Python types in turn and recursing into containers. The order of the tests
// matters, and whatever matches none of them falls through to its str() text at the end, so an
// unknown object becomes a string instead of an error.
Json to_json_value(py::handle value) {
    if (value.is_none()) return nullptr;
    // bool before int: Python's True is also an int.
    if (py::isinstance<py::bool_>(value)) return value.cast<bool>();
    // An int outside the range of long long makes the cast throw; it is not wrapped or rounded.
    if (py::isinstance<py::int_>(value)) return value.cast<long long>();
    if (py::isinstance<py::float_>(value)) return value.cast<double>();
    if (py::isinstance<py::str>(value)) return value.cast<std::string>();
    if (py::isinstance<py::dict>(value)) {
        Json object = Json::object();
        for (const auto& [key, item] : value.cast<py::dict>()) {
            // JSON keys must be text, so {1: "a"} becomes {"1": "a"}. Keys that differ only in
            // type, such as 1 and "1", share one entry and the later one wins.
            object[py::str(key).cast<std::string>()] = to_json_value(item);
        }
        return object;
    }
    // Tuples and lists both become arrays, so a tuple sent through to_python again comes back as a
    // list.
    if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
        Json array = Json::array();
        for (const auto& item : value)
            array.push_back(to_json_value(item));
        return array;
    }
    return py::str(value).cast<std::string>();
}

// The reverse of to_json_value, also recursive. It builds new Python objects, so the caller must
// hold the GIL.
py::object to_python(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return py::none();
        case Json::value_t::boolean:
            return py::bool_(value.get<bool>());
        case Json::value_t::number_integer:
            return py::int_(value.get<long long>());
        // Unsigned numbers have their own case so that values above the signed range survive:
        // 9223372036854775808 would not fit in a long long.
        case Json::value_t::number_unsigned:
            return py::int_(value.get<unsigned long long>());
        case Json::value_t::number_float:
            return py::float_(value.get<double>());
        case Json::value_t::string:
            return py::str(value.get<std::string>());
        case Json::value_t::array: {
            py::list list;
            for (const Json& item : value)
                list.append(to_python(item));
            return list;
        }
        case Json::value_t::object: {
            py::dict dict;
            for (const auto& [key, item] : value.items())
                dict[py::str(key)] = to_python(item);
            return dict;
        }
        default:
            // pybind11 turns std::invalid_argument into a Python ValueError.
            throw std::invalid_argument("value has no Python form");
    }
}

// Resolve's numbers arrive as int, sometimes float; int() takes both.
long long whole(py::handle value) {
    // This is Python's own int() conversion: 86400.0 gives 86400 and 23.9 is cut to 23, while None
    // raises TypeError. The handle owns nothing, so a counted reference is borrowed from it for
    // the conversion.
    return py::int_(py::reinterpret_borrow<py::object>(value)).cast<long long>();
}

template <class Wrapper>
std::shared_ptr<Wrapper> wrap(py::object object) {
    // None becomes a null pointer here, which lets the adapter test for a missing object without
    // knowing about Python.
    if (object.is_none()) return nullptr;
    return std::make_shared<Wrapper>(std::move(object));
}

template <class Wrapper>
std::vector<std::shared_ptr<Wrapper>> wrap_list(const py::object& list) {
    std::vector<std::shared_ptr<Wrapper>> items;
    // None in place of a list counts as an empty list. A None inside a list is kept as a null
    // pointer, so the other items keep their positions.
    if (list.is_none()) return items;
    for (const auto& item : list)
        items.push_back(wrap<Wrapper>(py::reinterpret_borrow<py::object>(item)));
    return items;
}

// The Resolve object behind an interface object this module made.
template <class Wrapper, class Interface>
const py::object& unwrap(Interface& object) {
    // The cast fails for any other implementation of the interface, such as an in-memory fake,
    // because there is no Python object behind it to hand over. The returned reference points into
    // the wrapper and is valid only as long as the wrapper lives.
    auto* wrapper = dynamic_cast<Wrapper*>(&object);
    if (!wrapper) throw std::invalid_argument("not an object of the Python module");
    return wrapper->object();
}

// Keeps a counted reference to one Python object and turns each C++ call into an attribute lookup
// and a Python call. A missing method therefore shows up when it is called, not when the object is
// wrapped, and Python errors travel through C++ as exceptions. Use, copying and destruction all
// need the GIL.
class PyObjectHolder {
  public:
    explicit PyObjectHolder(py::object object) : object_(std::move(object)) {}
    const py::object& object() const { return object_; }

  protected:
    py::object call(const char* method) const { return object_.attr(method)(); }
    template <class... Args>
    py::object call(const char* method, Args&&... args) const {
        return object_.attr(method)(std::forward<Args>(args)...);
    }

  private:
    py::object object_;
};

// The wrappers inherit both the interface the adapter sees and the holder with the Python object.
// unwrap depends on this pairing to get from the first to the second.
class PyMediaPoolItem final : public ResolveMediaPoolItem, public PyObjectHolder {
  public:
    using PyObjectHolder::PyObjectHolder;
    Json GetClipProperty() override { return to_json_value(call("GetClipProperty")); }
};

// Frame numbers go through whole, so 12.0 is read as 12. A None from Resolve raises an error and
// is not taken for frame 0.
class PyTimelineItem final : public ResolveTimelineItem, public PyObjectHolder {
  public:
    using PyObjectHolder::PyObjectHolder;
    std::shared_ptr<ResolveMediaPoolItem> GetMediaPoolItem() override {
        return wrap<PyMediaPoolItem>(call("GetMediaPoolItem"));
    }
    long long GetSourceStartFrame() override { return whole(call("GetSourceStartFrame")); }
    long long GetSourceEndFrame() override { return whole(call("GetSourceEndFrame")); }
    std::string GetName() override { return call("GetName").cast<std::string>(); }
    long long GetStart() override { return whole(call("GetStart")); }
    long long GetDuration() override { return whole(call("GetDuration")); }
};

class PyTimeline final : public ResolveTimeline, public PyObjectHolder {
  public:
    using PyObjectHolder::PyObjectHolder;
    std::string GetName() override { return call("GetName").cast<std::string>(); }
    std::vector<std::shared_ptr<ResolveTimelineItem>> GetItemListInTrack(
        const std::string& track_type, int index) override {
        const auto items = wrap_list<PyTimelineItem>(call("GetItemListInTrack", track_type, index));
        // A vector of PyTimelineItem pointers does not convert to a vector of interface pointers,
        // so a new vector is built from the range and each pointer is converted on the way.
        return {items.begin(), items.end()};
    }
    long long GetStartFrame() override { return whole(call("GetStartFrame")); }
    // Reduces each marker record to its colour, ordered by frame through the map. For example {40:
    // {}, 10: {"color": "Blue"}} gives 10 with "Blue" and 40 with an empty text.
    std::map<long long, std::string> GetMarkers() override {
        std::map<long long, std::string> markers;
        const py::object result = call("GetMarkers");
        if (result.is_none()) return markers;
        for (const auto& [frame, record] : result.cast<py::dict>()) {
            // A marker without a colour, or whose record is not a dict, keeps its frame with an
            // empty colour, so one odd record does not lose the rest.
            const bool has_color =
                py::isinstance<py::dict>(record) && record.cast<py::dict>().contains("color");
            markers[whole(frame)] = has_color ? py::str(record["color"]).cast<std::string>() : "";
        }
        return markers;
    }
    Json GetSetting(const std::string& name) override {
        return to_json_value(call("GetSetting", name));
    }
    bool AddMarker(long long frame, const std::string& color, const std::string& name,
                   const std::string& note, long long duration,
                   const std::string& custom_data) override {
        // The answer is judged by Python truthiness, so None counts as a refusal just like False.
        // An exception raised by the method still goes through to the caller.
        return py::bool_(call("AddMarker", frame, color, name, note, duration, custom_data));
    }
};

class PyMediaPool final : public ResolveMediaPool, public PyObjectHolder {
  public:
    using PyObjectHolder::PyObjectHolder;
    std::vector<std::shared_ptr<ResolveMediaPoolItem>> ImportMedia(
        const std::vector<std::string>& paths) override {
        py::list list;
        for (const std::string& path : paths)
            list.append(path);
        // A None answer from Resolve turns into an empty vector in wrap_list, which is how the
        // interface reports a failed import.
        const auto items = wrap_list<PyMediaPoolItem>(call("ImportMedia", list));
        return {items.begin(), items.end()};
    }
    std::shared_ptr<ResolveTimeline> CreateEmptyTimeline(const std::string& name) override {
        return wrap<PyTimeline>(call("CreateEmptyTimeline", name));
    }
    std::vector<std::shared_ptr<ResolveTimelineItem>> AppendToTimeline(
        const std::vector<ResolveClipInfo>& clips) override {
        py::list list;
        for (const ResolveClipInfo& clip : clips) {
            // The list stores references, so each clip needs a dict of its own; one shared dict
            // would make every entry show the last clip.
            py::dict info;
            // Resolve must get its own media pool item back, not the wrapper. The pointer must not
            // be null here, and the item must come from this module or unwrap throws.
            info["mediaPoolItem"] = unwrap<PyMediaPoolItem>(*clip.media_pool_item);
            info["startFrame"] = clip.start_frame;
            info["endFrame"] = clip.end_frame;
            list.append(info);
        }
        const auto items = wrap_list<PyTimelineItem>(call("AppendToTimeline", list));
        return {items.begin(), items.end()};
    }
};

class PyProject final : public ResolveProject, public PyObjectHolder {
  public:
    using PyObjectHolder::PyObjectHolder;
    int GetTimelineCount() override { return static_cast<int>(whole(call("GetTimelineCount"))); }
    std::shared_ptr<ResolveTimeline> GetTimelineByIndex(int index) override {
        return wrap<PyTimeline>(call("GetTimelineByIndex", index));
    }
    std::shared_ptr<ResolveMediaPool> GetMediaPool() override {
        return wrap<PyMediaPool>(call("GetMediaPool"));
    }
    bool SetCurrentTimeline(const std::shared_ptr<ResolveTimeline>& timeline) override {
        // The timeline is unwrapped for the same reason as the media pool item, so only a timeline
        // made by this module can be set as current.
        return py::bool_(call("SetCurrentTimeline", unwrap<PyTimeline>(*timeline)));
    }
};

// Seconds spans as a ramp job reports them: dicts with start_seconds and end_seconds.
std::vector<SecondsSpan> spans_from(const py::object& spans) {
    std::vector<SecondsSpan> result;
    // Leaving the argument out and passing an empty list mean the same: no spans.
    if (spans.is_none()) return result;
    for (const auto& span : spans) {
        // Python's float() does the conversion, so the int 2 is accepted and becomes 2.0. A span
        // that lacks either key raises KeyError, and no partial list is returned.
        result.push_back({py::float_(span["start_seconds"]).cast<double>(),
                          py::float_(span["end_seconds"]).cast<double>()});
    }
    return result;
}

// Only None means absent. An empty string stays a present value, and a number raises an error
// instead of being turned into text.
std::optional<std::string> optional_text(const py::object& value) {
    if (value.is_none()) return std::nullopt;
    return value.cast<std::string>();
}

// Retry waits and the ramp job touch no Python object, so other Python threads may run.
void sleep_without_gil(double seconds) {
    // The GIL is taken back when release goes out of scope, also when an exception leaves the
    // function, so the calling code can use Python objects again at once.
    py::gil_scoped_release release;
    sleep_seconds(seconds);
}

// All Python values must already have been copied into params, and the result is plain JSON,
// because nothing of Python may be touched while the GIL is released.
Json ramp_job_without_gil(const RampJobParams& params) {
    py::gil_scoped_release release;
    return run_ramp_job_here(params);
}

// Collects the arguments into one JSON body, has ramp_params_from_body turn it into parameters,
// runs the job without the GIL and converts the result record back to Python. The conversions on
// both sides of the job run with the GIL held.
py::object run_ramp_job(const py::object& clip_file_path, const py::object& source_start_frame,
                        const py::object& source_end_frame, const py::object& source_fps,
                        const py::object& slow_intensity, const py::object& smoothness,
                        const py::kwargs& options) {
    Json body = Json::object();
    // Values are paired with RAMP_JOB_REQUIRED_FIELDS purely by position. A change in the order or
    // length of that list needs the same change here, or values land under the wrong names.
    const py::object* required[] = {&clip_file_path, &source_start_frame, &source_end_frame,
                                    &source_fps,     &slow_intensity,     &smoothness};
    for (std::size_t i = 0; i < RAMP_JOB_REQUIRED_FIELDS.size(); ++i)
        body[RAMP_JOB_REQUIRED_FIELDS[i]] = to_json_value(*required[i]);
    for (const auto& [key, value] : options) {
        const std::string name = py::str(key).cast<std::string>();
        // The ramp job's own list of optional fields: whatever a body may carry, a host
        // script may pass as a keyword.
        const std::vector<std::string>& accepted = ramp_job_optional_fields();
        // An unknown keyword raises TypeError, as a plain Python function would, so a misspelt
        // option stops the call before the job starts.
        if (std::find(accepted.begin(), accepted.end(), name) == accepted.end()) {
            throw py::type_error(
                std::string("generate_ramp_for_clip() got an unexpected keyword argument '")
                    .append(name)
                    .append("'"));
        }
        body[name] = to_json_value(value);
    }
    const RampJobParams params = ramp_params_from_body(body);
    return to_python(ramp_job_without_gil(params));
}

}  // namespace
}  // namespace brindo

// Host objects are wrapped only for the length of a call. What goes back is plain Python data or
// Resolve's own object, so no wrapper class has to be registered with pybind11.
PYBIND11_MODULE(resolve_apply, m) {
    using namespace brindo;
    m.doc() =
        "Talvora Brindo for DaVinci Resolve: read a clip and its markers from a timeline, run "
        "the ramp job, build a timeline around the rendered file.";

    // Scripts can catch ApplyError by name from this module. Without the registration it would
    // reach them as one of pybind11's general exception types.
    py::register_exception<ApplyError>(m, "ApplyError");

    // These are copies made when the module is imported; assigning to them from Python does not
    // change the retries in C++.
    m.attr("CREATE_TIMELINE_MAX_ATTEMPTS") = CREATE_TIMELINE_MAX_ATTEMPTS;
    m.attr("CREATE_TIMELINE_RETRY_DELAY_SECONDS") = CREATE_TIMELINE_RETRY_DELAY_SECONDS;
    m.attr("APPEND_MAX_ATTEMPTS") = APPEND_MAX_ATTEMPTS;
    m.attr("APPEND_RETRY_DELAY_SECONDS") = APPEND_RETRY_DELAY_SECONDS;

    m.def(
        "get_clip_source_info",
        [](const py::object& timeline, long long clip_index) {
            // The wrapper lives on the stack and only adds a reference to the timeline. The result
            // is plain data, so nothing in it depends on the wrapper afterwards.
            PyTimeline t(timeline);
            return to_python(to_json(get_clip_source_info(t, clip_index)));
        },
        "timeline"_a, "clip_index"_a,
        "The clip's clip_file_path, source_start_frame, source_end_frame, source_fps and "
        "clip_name, as a dict.");

    m.def(
        "get_clip_markers",
        [](const py::object& timeline, long long clip_index) {
            PyTimeline t(timeline);
            return to_python(to_json(get_clip_markers(t, clip_index)));
        },
        "timeline"_a, "clip_index"_a,
        "The clip's Blue and Red marker pairs as {'slow_ranges': [[start, end], ...], "
        "'fast_ranges': [...]}, frames counted from the clip's first frame.");

    m.def(
        "finish_apply_with_rendered_file",
        [](const py::object& project, const py::object& timeline, long long clip_index,
           const std::string& render_path, const py::object& new_timeline_name,
           const py::object& ramps, bool hyperlapse, const py::object& fast_segments,
           bool ramps_are_fast) {
            PyProject p(project);
            PyTimeline t(timeline);
            FinishOptions options;
            options.timeline_name = optional_text(new_timeline_name);
            options.ramps = spans_from(ramps);
            options.hyperlapse = hyperlapse;
            options.fast_segments = spans_from(fast_segments);
            options.ramps_are_fast = ramps_are_fast;
            // The adapter calls back into Python through p and t, so the GIL stays held during its
            // work. Only the waits between retries give it up, through sleep_without_gil.
            const auto result = finish_apply_with_rendered_file(p, t, clip_index, render_path,
                                                                options, sleep_without_gil);
            // The lambda returns by value, so the Python object is copied, with its own reference,
            // before result and its wrapper are destroyed.
            return unwrap<PyTimeline>(*result);
        },
        "project"_a, "timeline"_a, "clip_index"_a, "render_path"_a,
        "new_timeline_name"_a = py::none(), "ramps"_a = py::none(), "hyperlapse"_a = false,
        "fast_segments"_a = py::none(), "ramps_are_fast"_a = false,
        "Puts the rendered file alone on a new timeline, made current, with markers around the "
        "ramps and fast segments; returns the new timeline.");

    m.def(
        "apply_vimbal_to_clip",
        [](const py::object& project, const py::object& timeline, long long clip_index,
           double intensity, double smoothness, bool contrast,
           const py::object& new_timeline_name) {
            // The console line goes to Python's sys.stdout, which Resolve's console shows.
            py::scoped_ostream_redirect to_python_stdout;
            // The redirect above lasts until the lambda ends and then gives std::cout its former
            // buffer back, also after an exception.
            PyProject p(project);
            PyTimeline t(timeline);
            // The ramp job and the sleep are passed in as callbacks that release the GIL
            // themselves, while the steps that talk to Resolve keep it.
            const auto result = apply_vimbal_to_clip(p, t, clip_index, intensity, smoothness,
                                                     contrast, optional_text(new_timeline_name),
                                                     ramp_job_without_gil, sleep_without_gil);
            return unwrap<PyTimeline>(*result);
        },
        "project"_a, "timeline"_a, "clip_index"_a, "intensity"_a, "smoothness"_a,
        "contrast"_a = false, "new_timeline_name"_a = py::none(),
        "Runs the ramp job on the clip in this process and builds the new timeline; meant for "
        "a terminal, since heavy work can break Resolve's scripting connection.");

    m.def(
        "import_ramp_timeline",
        [](const py::object& project, const std::string& path,
           const py::object& new_timeline_name) {
            const std::filesystem::path file = path_from_utf8(path);
            std::error_code ec;
            // With the error_code overload a path that cannot be examined counts as missing, so
            // the script sees ApplyError with the path and not a filesystem error.
            if (!std::filesystem::is_regular_file(file, ec)) {
                throw ApplyError(std::string(MSG_TIMELINE_FILE_MISSING) + path);
            }
            PyProject p(project);
            // stem() drops only the last extension: "shot.v2.fcpxml" gives the default "shot.v2".
            // The name is settled before the import because it is handed over in the options.
            const std::string name = _unique_timeline_name(
                p, optional_text(new_timeline_name).value_or(path_to_utf8(file.stem())));
            py::dict options;
            options["timelineName"] = name;
            options["importSourceClips"] = true;
            // ImportTimelineFromFile is not part of the ResolveMediaPool interface, so this goes
            // to the Python objects directly; p serves only for the name search.
            const py::object timeline =
                project.attr("GetMediaPool")().attr("ImportTimelineFromFile")(path, options);
            // A false value such as False is treated as a failed import, the same as None.
            if (timeline.is_none() || !py::bool_(timeline)) {
                throw ApplyError(std::string(MSG_TIMELINE_IMPORT_FAILED) +
                                 path_to_utf8(file.filename()) + "'");
            }
            project.attr("SetCurrentTimeline")(timeline);
            return timeline;
        },
        "project"_a, "path"_a, "new_timeline_name"_a = py::none(),
        "Imports a ramp job's editable timeline file (FCPXML, xmeml) through the media pool, "
        "with its source clip, under a name no timeline of the project has (the file's name by "
        "default), and makes it current; returns the new timeline.");

    // Only the six required arguments are named here. Other keywords arrive in the kwargs of
    // run_ramp_job, which checks them against the job's own list, so a new optional field needs no
    // change to this binding.
    m.def("generate_ramp_for_clip", &run_ramp_job, "clip_file_path"_a, "source_start_frame"_a,
          "source_end_frame"_a, "source_fps"_a, "slow_intensity"_a, "smoothness"_a,
          "The ramp job; optional body fields as keyword arguments. Returns the result record.");
}
