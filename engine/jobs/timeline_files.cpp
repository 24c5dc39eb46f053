/*
 * Turns a re-timing plan into the text of an editing project, in one of three XML formats picked
 * by timeline_text; nothing here writes to disk. The plan's keys pair an output frame with a
 * source second, and each writer turns them into its format's time map. MLT gets the seconds as
 * they are, while xmeml and FCPXML get them half a source frame earlier. Rates travel as fractions
 * from frame_rate_of, which keeps NTSC rates exact, and names and paths are escaped before they
 * enter the XML.
 */
#include "engine/jobs/timeline_files.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "engine/base/json_text.hpp"

namespace brindo {
namespace {

// Rates within this of a whole or an NTSC rate are that rate.
constexpr double RATE_TOLERANCE = 1e-3;
// Denominator of rates such as 30000/1001; xmeml_rate also recognises an NTSC rate by it.
constexpr long long NTSC_DEN = 1001;
// Rates that are neither are written in thousandths of a frame per second.
constexpr long long RATE_THOUSANDTHS = 1000;
// Source times of FCPXML are written in hundredths of a source frame.
constexpr long long FCPXML_SUBFRAMES = 100;
// Seconds of an MLT map, six decimals: a microsecond, far below a frame.
constexpr int MLT_DECIMALS = 6;
// Source frames of an xmeml keyframe, four decimals.
constexpr int XMEML_DECIMALS = 4;
constexpr double HALF_FRAME = 0.5;

// Marker colours: red for a fast stretch, blue for the others.
const char* const MLT_BLUE = "#0055ff";
const char* const MLT_RED = "#ff0000";

// What xmeml and FCPXML keys hold for an output frame: the applications that read them take
// source frame i to stand at i / rate and show the frame nearest to the graph's value, while
// the keys hold the moment inside the frame the render shows. Half a source frame earlier,
// the nearest frame is the one shown.
double nearest_frame_seconds(const TimelinePlan& plan, const MapKey& key) {
    // At 25 frames per second the middle of frame 25 is 1.02 s, and the result is 1.00 s, exactly
    // where frame 25 starts. A key less than half a frame from the start gives a negative time.
    return key.seconds - HALF_FRAME / plan.source_rate.value();
}

std::string clock_text(long long frame, const FrameRate& rate) {
    const double seconds = static_cast<double>(frame) / rate.value();
    // Rounded once to whole milliseconds before it is split, so a carry reaches every field:
    // 59.9996 s becomes 00:01:00.000 and not a 60 in the seconds. Frame 100 at 30000/1001 is
    // 3.33667 s, written 00:00:03.337.
    const long long millis = std::llround(seconds * 1000.0);
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%03lld", millis / 3600000,
                  millis / 60000 % 60, millis / 1000 % 60, millis % 1000);
    return text;
}

// Looks for both kinds of slash whatever the platform, so "C:\clips\a.mov" gives "a.mov"; a path
// with no slash comes back whole.
std::string file_name_of(std::string_view path) {
    const std::size_t slash = path.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// FCPXML time of `frames` frames at `rate`: "0s", or a fraction of seconds.
std::string fcpxml_time(long long frames, const FrameRate& rate) {
    if (frames == 0) return "0s";
    // Frames divided by num/den, kept in integers so that no rounding creeps in. The fraction is
    // not reduced: 30 frames at 30000/1001 give "30030/30000s".
    return std::to_string(frames * rate.den) + "/" + std::to_string(rate.num) + "s";
}

// Rounds to the nearest hundredth of a source frame and writes that as an exact fraction. One
// second at 30000/1001 is 2997.003 hundredths, so 2997 ticks, written "2999997/3000000s".
std::string fcpxml_source_time(double seconds, const FrameRate& rate) {
    const long long ticks =
        std::llround(seconds * rate.value() * static_cast<double>(FCPXML_SUBFRAMES));
    if (ticks == 0) return "0s";
    return std::to_string(ticks * rate.den) + "/" + std::to_string(rate.num * FCPXML_SUBFRAMES) +
           "s";
}

// xmeml states a rate as a whole timebase plus a flag saying that the true rate is 1000/1001 of
// it.
struct XmemlRate {
    long long timebase = 0;
    bool ntsc = false;
};

XmemlRate xmeml_rate(const FrameRate& rate) {
    // 30000/1001 becomes timebase 30 with the flag set. The division is exact for rates from
    // frame_rate_of, whose NTSC numerators are multiples of 1000.
    if (rate.den == NTSC_DEN) return {rate.num / 1000, true};
    return {std::llround(rate.value()), false};
}

std::string xmeml_rate_text(const FrameRate& rate, const std::string& indent) {
    const XmemlRate r = xmeml_rate(rate);
    return indent + "<rate>\n" + indent + "  <timebase>" + std::to_string(r.timebase) +
           "</timebase>\n" + indent + "  <ntsc>" + (r.ntsc ? "TRUE" : "FALSE") + "</ntsc>\n" +
           indent + "</rate>\n";
}

// The id serves as the name too. Neither text is escaped here, so callers must pass strings that
// are already valid XML; the present ones pass fixed words and digits.
std::string xmeml_parameter(const std::string& id, const std::string& value,
                            const std::string& indent) {
    return indent + "<parameter authoringApp=\"PremierePro\">\n" + indent + "  <parameterid>" + id +
           "</parameterid>\n" + indent + "  <name>" + id + "</name>\n" + indent + "  <value>" +
           value + "</value>\n" + indent + "</parameter>\n";
}

}  // namespace

// Accepts the same names as timeline_text, so a new format has to be added to both.
std::string timeline_extension(std::string_view format) {
    if (format == "mlt") return ".mlt";
    if (format == "xmeml") return ".xml";
    if (format == "fcpxml") return ".fcpxml";
    throw std::invalid_argument("unknown timeline format: " + std::string(format));
}

FrameRate frame_rate_of(double fps) {
    const double whole = std::nearbyint(fps);
    // Whole rates are tried first. The test above zero keeps a rate close to 0 from becoming 0/1.
    if (whole > 0 && std::abs(fps - whole) < RATE_TOLERANCE) {
        return {static_cast<long long>(whole), 1};
    }
    // Finds the nominal rate that would give this NTSC rate: 29.97 * 1.001 is 29.99997, so 30, and
    // 30000/1001 is 29.97003, within the tolerance. The result is {30000, 1001}.
    const double ntsc = std::nearbyint(fps * NTSC_DEN / 1000.0);
    if (ntsc > 0 && std::abs(fps - ntsc * 1000.0 / NTSC_DEN) < RATE_TOLERANCE) {
        return {static_cast<long long>(ntsc) * 1000, NTSC_DEN};
    }
    // 12.5 is near neither kind of rate and becomes {12500, 1000}.
    return {std::llround(fps * RATE_THOUSANDTHS), RATE_THOUSANDTHS};
}

// One pass over the input, so the & of an entity just added is not escaped again. Quotes are
// covered as well, which makes the result fit for attributes and for element text.
std::string xml_escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string file_url(std::string_view path) {
    std::string url = "file://";
    // A drive letter path becomes /C:/...; a POSIX path already starts with its slash.
    if (path.empty() || (path.front() != '/' && path.front() != '\\')) url += '/';
    for (const char c : path) {
        // Unsigned, because a negative char would be widened by snprintf's %X to eight digits such
        // as FFFFFFC3.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            url += '/';
        } else if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                   (byte >= '0' && byte <= '9') || c == '-' || c == '_' || c == '.' || c == '~' ||
                   c == '/' || c == ':') {
            url += c;
        } else {
            // Room for the percent sign, two digits and the terminator. A character outside ASCII
            // is written byte by byte, so a UTF-8 é becomes %C3%A9.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", byte);
            url += hex;
        }
    }
    return url;
}

std::string mlt_timeline_text(const TimelinePlan& plan) {
    const std::string name = xml_escaped(plan.name);
    // MLT's out points are inclusive, so 100 frames end at 99; the max keeps an empty plan from
    // giving -1.
    const std::string last = std::to_string(std::max(0LL, plan.output_frames - 1));
    std::string map;
    for (const MapKey& key : plan.keys) {
        if (!map.empty()) map += ';';
        // Output frame = source second, joined by semicolons, as in "0=0.000000;30=1.500000". The
        // key's time is used without the half-frame shift of the other two formats.
        map += std::to_string(key.frame) + "=" + format_fixed(key.seconds, MLT_DECIMALS);
    }
    std::string t = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    t += "<mlt LC_NUMERIC=\"C\" version=\"7.12.0\" title=\"" + name + "\" producer=\"main_bin\">\n";
    t += "  <profile description=\"" + name + "\" width=\"" + std::to_string(plan.width) +
         "\" height=\"" + std::to_string(plan.height) +
         "\" progressive=\"1\" sample_aspect_num=\"1\" sample_aspect_den=\"1\" "
         "display_aspect_num=\"" +
         std::to_string(plan.width) + "\" display_aspect_den=\"" + std::to_string(plan.height) +
         "\" frame_rate_num=\"" + std::to_string(plan.rate.num) + "\" frame_rate_den=\"" +
         std::to_string(plan.rate.den) + "\" colorspace=\"709\"/>\n";
    // The chain's length is the re-timed length: without it the clip ends where the source
    // file would.
    t += "  <chain id=\"chain0\" out=\"" + last + "\">\n";
    // A count of frames, unlike `out` above, which is the index of the last one.
    t += "    <property name=\"length\">" + std::to_string(plan.output_frames) + "</property>\n";
    // MLT gets the plain path, not the file URL that the other formats use.
    t += "    <property name=\"resource\">" + xml_escaped(plan.source_path) + "</property>\n";
    t += "    <property name=\"mlt_service\">avformat-novalidate</property>\n";
    t += "    <property name=\"shotcut:caption\">" + name + "</property>\n";
    t += "    <link id=\"link0\">\n";
    t += "      <property name=\"mlt_service\">timeremap</property>\n";
    // Shows whole source frames without blending neighbours.
    t += "      <property name=\"image_mode\">nearest</property>\n";
    t += "      <property name=\"map\">" + map + "</property>\n";
    t += "    </link>\n";
    t += "  </chain>\n";
    // The id must match the producer attribute of the root element. Chain, playlists and tractor
    // are written in this order so that each is defined before another element refers to it.
    t += "  <playlist id=\"main_bin\">\n";
    t += "    <property name=\"xml_retain\">1</property>\n";
    t += "    <entry producer=\"chain0\" in=\"0\" out=\"" + last + "\"/>\n";
    t += "  </playlist>\n";
    t += "  <playlist id=\"playlist0\">\n";
    t += "    <property name=\"shotcut:video\">1</property>\n";
    t += "    <property name=\"shotcut:name\">V1</property>\n";
    // The track plays the same chain as the bin entry, so both carry the one time map.
    t += "    <entry producer=\"chain0\" in=\"0\" out=\"" + last + "\"/>\n";
    t += "  </playlist>\n";
    t += "  <tractor id=\"tractor0\" title=\"" + name + "\" in=\"0\" out=\"" + last + "\">\n";
    t += "    <property name=\"shotcut\">1</property>\n";
    // With no markers the whole group is left out.
    if (!plan.markers.empty()) {
        t += "    <properties name=\"shotcut:markers\">\n";
        for (std::size_t i = 0; i < plan.markers.size(); ++i) {
            const TimelineMarker& m = plan.markers[i];
            // Each group is named by its position in the list, counted from 0.
            t += "      <properties name=\"" + std::to_string(i) + "\">\n";
            t += "        <property name=\"text\">" + xml_escaped(m.name) + "</property>\n";
            // Markers count output frames, so their clock times use the output rate and not the
            // source's.
            t += "        <property name=\"start\">" + clock_text(m.start_frame, plan.rate) +
                 "</property>\n";
            t += "        <property name=\"end\">" + clock_text(m.end_frame, plan.rate) +
                 "</property>\n";
            t += "        <property name=\"color\">" + std::string(m.fast ? MLT_RED : MLT_BLUE) +
                 "</property>\n";
            t += "      </properties>\n";
        }
        t += "    </properties>\n";
    }
    t += "    <track producer=\"playlist0\"/>\n";
    t += "  </tractor>\n";
    t += "</mlt>\n";
    return t;
}

std::string xmeml_timeline_text(const TimelinePlan& plan) {
    const std::string name = xml_escaped(plan.name);
    const std::string frames = std::to_string(plan.output_frames);
    const double source_fps = plan.source_rate.value();
    const auto source_frame = [&](const MapKey& key) {
        // Turns the shifted seconds back into a source frame number, with its fraction: 1.02 s at
        // 25 gives 25.5 - 0.5 = 25.
        return nearest_frame_seconds(plan, key) * source_fps;
    };
    // A plan without keys falls back to source frames 0 to 1, so that the clip still has a length.
    const double first = plan.keys.empty() ? 0.0 : source_frame(plan.keys.front());
    const double end = plan.keys.empty() ? 1.0 : source_frame(plan.keys.back());
    // A first key at second 0 is source frame -0.5 after the shift, which rounds to -1, hence the
    // clamp. The out point is kept at least one frame after the in point, even when the last key
    // is not later than the first.
    const long long in = std::max(0LL, std::llround(first));
    const long long out = std::max(in + 1, std::llround(end));
    // Shared by the sequence format and the source file, so both are declared with the plan's
    // picture size.
    const std::string characteristics =
        "<samplecharacteristics><width>" + std::to_string(plan.width) + "</width><height>" +
        std::to_string(plan.height) + "</height><pixelaspectratio>square</pixelaspectratio>" +
        "</samplecharacteristics>";

    std::string t = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n";
    t += "<xmeml version=\"5\">\n";
    t += "  <sequence id=\"sequence-1\">\n";
    t += "    <name>" + name + "</name>\n";
    t += "    <duration>" + frames + "</duration>\n";
    t += xmeml_rate_text(plan.rate, "    ");
    t += "    <media>\n      <video>\n";
    t += "        <format>" + characteristics + "</format>\n";
    t += "        <track>\n";
    t += "          <clipitem id=\"clipitem-1\">\n";
    t += "            <name>" + xml_escaped(file_name_of(plan.source_path)) + "</name>\n";
    t += "            <enabled>TRUE</enabled>\n";
    t += "            <duration>" + std::to_string(plan.source_frames) + "</duration>\n";
    t += xmeml_rate_text(plan.source_rate, "            ");
    // Start and end place the clip on the timeline in output frames, while in and out below count
    // source frames. Their lengths differ whenever the speed does, and the time remap filter ties
    // the two together.
    t += "            <start>0</start>\n";
    t += "            <end>" + frames + "</end>\n";
    t += "            <in>" + std::to_string(in) + "</in>\n";
    t += "            <out>" + std::to_string(out) + "</out>\n";
    t += "            <file id=\"file-1\">\n";
    t += "              <name>" + xml_escaped(file_name_of(plan.source_path)) + "</name>\n";
    t += "              <pathurl>" + xml_escaped(file_url(plan.source_path)) + "</pathurl>\n";
    t += xmeml_rate_text(plan.source_rate, "              ");
    t += "              <duration>" + std::to_string(plan.source_frames) + "</duration>\n";
    t += "              <media><video>" + characteristics + "</video></media>\n";
    t += "            </file>\n";
    t += "            <filter>\n";
    t += "              <effect>\n";
    t += "                <name>Time Remap</name>\n";
    t += "                <effectid>timeremap</effectid>\n";
    t += "                <effectcategory>motion</effectcategory>\n";
    t += "                <effecttype>motion</effecttype>\n";
    t += "                <mediatype>video</mediatype>\n";
    const std::string in_effect = "                ";
    // Variable speed switches the effect to the graph below, so the constant speed stays at a
    // neutral 100.
    t += xmeml_parameter("variablespeed", "1", in_effect);
    t += xmeml_parameter("speed", "100", in_effect);
    t += xmeml_parameter("reverse", "FALSE", in_effect);
    t += xmeml_parameter("frameblending", "FALSE", in_effect);
    // Written out here because xmeml_parameter has no place for the value limits and the
    // keyframes.
    t += in_effect + "<parameter authoringApp=\"PremierePro\">\n";
    t += in_effect + "  <parameterid>graphdict</parameterid>\n";
    t += in_effect + "  <name>graphdict</name>\n";
    t += in_effect + "  <valuemin>0</valuemin>\n";
    t += in_effect + "  <valuemax>" + std::to_string(plan.source_frames) + "</valuemax>\n";
    // The same source frame as the first keyframe, so the parameter's base value agrees with the
    // graph's start.
    t += in_effect + "  <value>" + format_fixed(first, XMEML_DECIMALS) + "</value>\n";
    for (const MapKey& key : plan.keys) {
        // `when` is an output frame and the value a source frame: a key at output frame 30 and
        // second 1.02 of a 25 fps source gives 30 and 25.0000.
        t += in_effect + "  <keyframe><when>" + std::to_string(key.frame) + "</when><value>" +
             format_fixed(source_frame(key), XMEML_DECIMALS) + "</value></keyframe>\n";
    }
    t += in_effect + "</parameter>\n";
    t += "              </effect>\n";
    t += "            </filter>\n";
    t += "          </clipitem>\n";
    t += "        </track>\n";
    t += "      </video>\n    </media>\n";
    for (const TimelineMarker& m : plan.markers) {
        // This format's markers get no colour here, so the comment text tells fast from slow; both
        // ends are output frames.
        t += "    <marker><name>" + xml_escaped(m.name) + "</name><comment>" +
             (m.fast ? "camara rapida" : "camara lenta") + "</comment><in>" +
             std::to_string(m.start_frame) + "</in><out>" + std::to_string(m.end_frame) +
             "</out></marker>\n";
    }
    t += "  </sequence>\n";
    t += "</xmeml>\n";
    return t;
}

std::string fcpxml_timeline_text(const TimelinePlan& plan) {
    const std::string name = xml_escaped(plan.name);
    const std::string duration = fcpxml_time(plan.output_frames, plan.rate);
    // At 30000/1001 this is "1001/30000s". It serves as the frame duration of the sequence format
    // and as the length of every marker.
    const std::string frame = fcpxml_time(1, plan.rate);
    std::string t = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE fcpxml>\n";
    t += "<fcpxml version=\"1.9\">\n";
    t += "  <resources>\n";
    // Two formats with the same picture size: r1 has the output rate and is used by the sequence,
    // r2 has the source rate and is used by the asset and its clip. The ids must match the
    // references further down.
    t += "    <format id=\"r1\" frameDuration=\"" + frame + "\" width=\"" +
         std::to_string(plan.width) + "\" height=\"" + std::to_string(plan.height) + "\"/>\n";
    t += "    <format id=\"r2\" frameDuration=\"" + fcpxml_time(1, plan.source_rate) +
         "\" width=\"" + std::to_string(plan.width) + "\" height=\"" + std::to_string(plan.height) +
         "\"/>\n";
    t += "    <asset id=\"r3\" name=\"" + xml_escaped(file_name_of(plan.source_path)) +
         "\" start=\"0s\" duration=\"" + fcpxml_time(plan.source_frames, plan.source_rate) +
         "\" hasVideo=\"1\" format=\"r2\" videoSources=\"1\">\n";
    t += "      <media-rep kind=\"original-media\" src=\"" +
         xml_escaped(file_url(plan.source_path)) + "\"/>\n";
    t += "    </asset>\n";
    t += "  </resources>\n";
    t += "  <library>\n";
    t += "    <event name=\"Talvora Brindo\">\n";
    t += "      <project name=\"" + name + "\">\n";
    t += "        <sequence format=\"r1\" duration=\"" + duration +
         "\" tcStart=\"0s\" tcFormat=\"NDF\">\n";
    t += "          <spine>\n";
    // The clip's duration is the re-timed one, equal to the sequence's; the asset above keeps the
    // source's own length.
    t += "            <asset-clip ref=\"r3\" offset=\"0s\" name=\"" + name +
         "\" start=\"0s\" duration=\"" + duration + "\" format=\"r2\" tcFormat=\"NDF\">\n";
    t += "              <timeMap>\n";
    for (const MapKey& key : plan.keys) {
        // Time is the output moment at the output rate, value the source moment at the source
        // rate. Between two points the source time runs in a straight line, so each pair of keys
        // is a stretch of constant speed.
        t += "                <timept time=\"" + fcpxml_time(key.frame, plan.rate) + "\" value=\"" +
             fcpxml_source_time(nearest_frame_seconds(plan, key), plan.source_rate) +
             "\" interp=\"linear\"/>\n";
    }
    t += "              </timeMap>\n";
    for (const TimelineMarker& m : plan.markers) {
        // Only the start and the name are carried over: the marker is one output frame long, and
        // its end and its speed kind are not written.
        t += "              <marker start=\"" + fcpxml_time(m.start_frame, plan.rate) +
             "\" duration=\"" + frame + "\" value=\"" + xml_escaped(m.name) + "\"/>\n";
    }
    t += "            </asset-clip>\n";
    t += "          </spine>\n";
    t += "        </sequence>\n";
    t += "      </project>\n";
    t += "    </event>\n";
    t += "  </library>\n";
    t += "</fcpxml>\n";
    return t;
}

// Names are compared exactly, so "MLT" in capitals throws like any unknown format.
std::string timeline_text(std::string_view format, const TimelinePlan& plan) {
    if (format == "mlt") return mlt_timeline_text(plan);
    if (format == "xmeml") return xmeml_timeline_text(plan);
    if (format == "fcpxml") return fcpxml_timeline_text(plan);
    throw std::invalid_argument("unknown timeline format: " + std::string(format));
}

}  // namespace brindo
