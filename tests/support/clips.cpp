/*
 * Makes test media by running ffmpeg and reads files back through ffprobe or raw decoded output.
 * Clip making goes through ffmpeg(), which serves repeated commands from a cache when it may; the
 * reading functions call run_checked directly and so look at the file each time. Frame numbers and
 * sound onsets are worked out from decoded pixels and samples, not from timestamps. Apart from the
 * cache folder on disk, the functions share no state.
 */
#include "tests/support/clips.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>

#include "engine/sys/process.hpp"

#ifndef BRINDO_TEST_CLIP_CACHE
#define BRINDO_TEST_CLIP_CACHE ""
#endif

namespace brindo::testkit {
namespace fs = std::filesystem;

// create_directory returns false when the name is taken, and the loop then draws another; other
// failures throw. So the object owns, and later removes, only a folder it made itself.
TempDir::TempDir() {
    std::random_device rd;
    std::mt19937_64 gen(rd());
    for (;;) {
        path_ = fs::temp_directory_path() / ("brindo_test_" + std::to_string(gen() % 1000000000));
        if (fs::create_directory(path_)) break;
    }
}

TempDir::~TempDir() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

namespace {

// A stable name for a command line: 64-bit FNV-1a over its arguments, each ended by a zero.
std::string command_key(const std::vector<std::string>& args) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const std::string& arg : args) {
        // The closing zero keeps argument borders in the hash: "ab", "c" and "a", "bc" would
        // otherwise share a key.
        for (const char c : arg + '\0') {
            hash ^= static_cast<unsigned char>(c);
            hash *= 1099511628211ull;
        }
    }
    // Sixteen hex digits and the ending zero.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// Whether every input of `args` is a generated lavfi source, so the same arguments always
// give the same file.
bool reads_generated_inputs_only(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        // The "-f lavfi" pair must stand right before "-i"; with another option between them the
        // command just counts as not cacheable.
        if (args[i] == "-i" && !(i >= 2 && args[i - 2] == "-f" && args[i - 1] == "lavfi")) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Each test runs in a process of its own, and most of them start by making the same clips;
// clips made from generated sources alone are kept in the build tree under their command's
// key and copied from there. A clip is written under a name of its own and renamed into
// place, so a test process running beside another never reads half a file.
void ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> full = {"ffmpeg", "-y", "-v", "error"};
    full.insert(full.end(), args.begin(), args.end());
    const fs::path cache_dir = BRINDO_TEST_CLIP_CACHE;
    const fs::path out = args.empty() ? fs::path() : fs::path(args.back());
    std::error_code ec;
    if (!cache_dir.empty()) fs::create_directories(cache_dir, ec);
    // Without arguments `out` is empty and has no extension, so the code below can rely on a last
    // argument that names the output.
    if (cache_dir.empty() || ec || !out.has_extension() || !reads_generated_inputs_only(args)) {
        run_checked(full);
        return;
    }
    // The key is the command without the output's folder and name, which differ each run.
    std::vector<std::string> command(full.begin(), full.end() - 1);
    // The extension stays in the key because ffmpeg picks the container by it.
    command.push_back(out.extension().string());
    const std::string key = command_key(command);
    const fs::path cached = cache_dir / (key + out.extension().string());
    // A clip found here is used as it is, and ffmpeg does not run.
    if (!fs::exists(cached)) {
        std::random_device rd;
        const fs::path part = cache_dir / (key + ".part-" + std::to_string(rd()) + "-" +
                                           std::to_string(rd()) + out.extension().string());
        full.back() = part.string();
        try {
            run_checked(full);
        } catch (...) {
            // Uses `ec` so that a failed removal cannot replace the exception being passed on.
            fs::remove(part, ec);
            throw;
        }
        // Two processes may get here with the same key; each renames a complete file made by the
        // same command, so either may come last.
        fs::rename(part, cached);
    }
    fs::copy_file(cached, out, fs::copy_options::overwrite_existing);
}

fs::path make_test_clip(const fs::path& dir, double seconds, int fps, const std::string& name) {
    const fs::path out = dir / name;
    // 2 seconds at 30 fps asks for duration=2.000000 and gives 60 frames. The source is generated,
    // so ffmpeg() may cache the clip.
    ffmpeg({"-f", "lavfi", "-i",
            "testsrc2=size=320x180:rate=" + std::to_string(fps) +
                ":duration=" + std::to_string(seconds),
            "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", out.string()});
    return out;
}

// The pointer goes into `streams`: it is good only while this object lives and that vector is
// unchanged. Null means no video stream.
const StreamInfo* ProbeInfo::video() const {
    for (const auto& s : streams) {
        if (s.codec_type == "video") return &s;
    }
    return nullptr;
}

bool ProbeInfo::has_audio() const {
    for (const auto& s : streams) {
        if (s.codec_type == "audio") return true;
    }
    return false;
}

StreamLengths stream_lengths(const fs::path& file) {
    const ProcessResult r =
        run_checked({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,duration", "-of",
                     "csv=p=0", file.string()});
    StreamLengths lengths;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        const auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        // Lines look like "video,2.000000". A duration printed as "N/A" makes stod throw.
        const double seconds = std::stod(line.substr(comma + 1));
        if (line.substr(0, comma) == "video") lengths.video = seconds;
        if (line.substr(0, comma) == "audio") lengths.audio = seconds;
    }
    return lengths;
}

ProbeInfo probe(const fs::path& file) {
    // -count_frames decodes the streams to fill nb_read_frames, so the cost grows with the length
    // of the file.
    const ProcessResult r = run_checked({"ffprobe", "-v", "error", "-count_frames", "-show_format",
                                         "-show_streams", "-of", "json", file.string()});
    const auto j = nlohmann::json::parse(r.out);
    ProbeInfo info;
    // ffprobe prints durations and frame counts as JSON strings. A missing format duration throws
    // through at(), while the stream fields below fall back to empty or zero.
    info.duration = std::stod(j.at("format").at("duration").get<std::string>());
    for (const auto& s : j.at("streams")) {
        StreamInfo si;
        si.codec_type = s.value("codec_type", "");
        si.codec_name = s.value("codec_name", "");
        si.width = s.value("width", 0);
        si.height = s.value("height", 0);
        si.avg_frame_rate = s.value("avg_frame_rate", "");
        if (s.contains("nb_read_frames")) {
            si.frames = std::stoll(s.at("nb_read_frames").get<std::string>());
        }
        info.streams.push_back(si);
    }
    return info;
}

std::vector<float> decoded_sound(const fs::path& file, int sample_rate) {
    const ProcessResult r =
        run_checked({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:a:0", "-ac", "1",
                     "-ar", std::to_string(sample_rate), "-f", "f32le", "-"});
    // The division drops an incomplete last sample. The bytes are copied unconverted, so the host
    // must store floats little-endian, as f32le does.
    std::vector<float> samples(r.out.size() / sizeof(float));
    std::memcpy(samples.data(), r.out.data(), samples.size() * sizeof(float));
    return samples;
}

std::vector<double> sound_onsets(const std::vector<float>& samples, int sample_rate,
                                 double threshold, double quiet_seconds) {
    std::vector<double> found;
    const auto quiet = static_cast<long long>(quiet_seconds * sample_rate);
    // Far enough back that a loud sample 0 counts as an onset: 0 - (-quiet - 1) is quiet + 1.
    long long last_loud = -quiet - 1;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) <= threshold) continue;
        const auto at = static_cast<long long>(i);
        // At rate 1000 and 0.1 s, `quiet` is 100: loud samples at 0, 50 and 151 give onsets at 0
        // and 0.151, since 151 - 50 = 101.
        if (at - last_loud > quiet) found.push_back(static_cast<double>(i) / sample_rate);
        last_loud = at;
    }
    return found;
}

int names_containing(const std::filesystem::path& dir, const std::string& part) {
    int found = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        found += entry.path().filename().string().find(part) != std::string::npos;
    return found;
}

std::vector<int> drawn_frame_numbers(const fs::path& file, int width, int height) {
    const ProcessResult r =
        run_checked({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:v:0", "-fps_mode",
                     "passthrough", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"});
    // One brightness byte per pixel plus two quarter-size colour planes: 320x180 takes 86400
    // bytes.
    const std::size_t frame_bytes = static_cast<std::size_t>(width) * height * 3 / 2;
    std::vector<int> numbers;
    for (std::size_t at = 0; at + frame_bytes <= r.out.size(); at += frame_bytes) {
        // Reads the middle row of the brightness plane, which comes first in a frame. Digit d is
        // drawn as 16d + 8, so levels 80 to 95 read as 5.
        const auto grey = [&](int x) {
            const auto level = static_cast<unsigned char>(
                r.out[at + static_cast<std::size_t>(height / 2) * width + x]);
            return static_cast<int>(std::lround((level - 8) / 16.0));
        };
        // Frame 37 shows 5 on the left and 2 on the right: 2 * 16 + 5. Two such digits cover
        // frames 0 to 255.
        numbers.push_back(grey(width * 3 / 4) * 16 + grey(width / 4));
    }
    return numbers;
}

}  // namespace brindo::testkit
