#include "engine/jobs/timeline_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/jobs/clip_jobs.hpp"
#include "engine/jobs/job_common.hpp"
#include "engine/sys/process.hpp"
#include "tests/support/clips.hpp"
#include "tests/support/test_job.hpp"

namespace brindo {
namespace {
namespace fs = std::filesystem;
using namespace brindo::testkit;

constexpr int WIDTH = 320;
constexpr int HEIGHT = 180;
// Frames of the source clip; its numbers fit the two stripes of 16 levels.
constexpr int CLIP_FRAMES = 252;
constexpr int RANGE_START = 12;
// The grey levels of the number stripes stay inside video range, where every program keeps
// them: 24, 36, ... 204.
constexpr int LEVEL_BASE = 24;
constexpr int LEVEL_STEP = 12;
// Frames of the trimmed clip where the colour of the lower half changes: a cut inside every
// marker ramp, so that each ramp is rendered without in-between frames and every output frame
// is a source frame whose number can be read.
const std::vector<int> CUTS = {24, 69, 114, 159, 204};

// The upper half carries the frame's number in two grey stripes, the lower half a colour that
// changes at every cut.
std::string numbered_clip_filter() {
    std::string shot = "0";
    for (const int cut : CUTS)
        shot += "+gte(N," + std::to_string(cut + RANGE_START) + ")";
    const std::string step = std::to_string(LEVEL_STEP), base = std::to_string(LEVEL_BASE);
    return "format=yuv420p,geq=lum='if(lt(Y,H/2),if(lt(X,W/2),mod(N,16)*" + step + "+" + base +
           ",floor(N/16)*" + step + "+" + base + "),128)':cb='if(lt(Y,H/2),128,if(mod(" + shot +
           ",2),240,80))':cr='if(lt(Y,H/2),128,if(mod(" + shot + ",2),100,230))'";
}

fs::path make_numbered_clip(const fs::path& dir, const std::string& rate) {
    std::string name = rate;
    std::replace(name.begin(), name.end(), '/', '_');
    const fs::path out = dir / ("numbered_" + name + ".mp4");
    ffmpeg({"-f", "lavfi", "-i",
            "color=black:s=" + std::to_string(WIDTH) + "x" + std::to_string(HEIGHT) + ":r=" + rate,
            "-frames:v", std::to_string(CLIP_FRAMES), "-vf", numbered_clip_filter(), "-c:v",
            "libx264", "-preset", "ultrafast", "-crf", "12", "-pix_fmt", "yuv420p", out.string()});
    return out;
}

// The number every frame of `file` shows, read from the middle of both stripes.
std::vector<int> frame_numbers(const fs::path& file) {
    const ProcessResult r =
        run_checked({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:v:0", "-fps_mode",
                     "passthrough", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"});
    // The luma plane comes first, as the encoder wrote it.
    const std::size_t frame_bytes = static_cast<std::size_t>(WIDTH) * HEIGHT * 3 / 2;
    std::vector<int> numbers;
    for (std::size_t at = 0; at + frame_bytes <= r.out.size(); at += frame_bytes) {
        const auto level = [&](int x) {
            double sum = 0;
            for (int dy = -2; dy < 2; ++dy)
                for (int dx = -2; dx < 2; ++dx)
                    sum += static_cast<unsigned char>(
                        r.out[at + static_cast<std::size_t>(HEIGHT / 4 + dy) * WIDTH + x + dx]);
            return static_cast<int>(std::lround((sum / 16 - LEVEL_BASE) / LEVEL_STEP));
        };
        numbers.push_back(level(WIDTH * 3 / 4) * 16 + level(WIDTH / 4));
    }
    return numbers;
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A speed graph read back from a file: (output position, source frame) points joined by
// straight lines, continued beyond both ends.
using Graph = std::vector<std::pair<double, double>>;

double graph_at(const Graph& g, double x) {
    std::size_t j = 0;
    while (j + 2 < g.size() && !(x < g[j + 1].first))
        ++j;
    const auto& [x0, y0] = g[j];
    const auto& [x1, y1] = g[j + 1];
    return x1 == x0 ? y0 : y0 + (y1 - y0) * (x - x0) / (x1 - x0);
}

// "a/bs" or "as" seconds of FCPXML.
double rational_seconds(const std::string& text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos) return std::stod(text);
    return std::stod(text.substr(0, slash)) / std::stod(text.substr(slash + 1));
}

// The MLT map: output frame k shows the moment at k (the middle of the frame).
Graph read_mlt(const std::string& text, double source_fps) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(text, m, std::regex("<property name=\"map\">([^<]*)<")));
    Graph g;
    const std::string map = m[1];
    const std::regex key("(\\d+)=([0-9.]+)");
    for (auto it = std::sregex_iterator(map.begin(), map.end(), key); it != std::sregex_iterator();
         ++it) {
        g.emplace_back(std::stod((*it)[1]), std::stod((*it)[2]) * source_fps);
    }
    return g;
}

// xmeml graphdict keyframes: the source frame at the start of each output frame.
Graph read_xmeml(const std::string& text) {
    Graph g;
    const std::regex key("<keyframe><when>(\\d+)</when><value>([0-9.]+)</value></keyframe>");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), key);
         it != std::sregex_iterator(); ++it) {
        g.emplace_back(std::stod((*it)[1]), std::stod((*it)[2]));
    }
    return g;
}

// FCPXML timepts: output time to source time, at the start of each output frame.
Graph read_fcpxml(const std::string& text, double rate, double source_fps) {
    Graph g;
    const std::regex key("<timept time=\"([^\"]+)s\" value=\"([^\"]+)s\" interp=\"linear\"/>");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), key);
         it != std::sregex_iterator(); ++it) {
        g.emplace_back(rational_seconds((*it)[1]) * rate, rational_seconds((*it)[2]) * source_fps);
    }
    return g;
}

// The entries of `dir` whose names hold `part`: other tests render into the same folder at
// the same time, under names of their own.
std::set<fs::path> folder_entries(const fs::path& dir, const std::string& part) {
    std::set<fs::path> entries;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().find(part) != std::string::npos) entries.insert(e.path());
    return entries;
}

Json marker_body(const fs::path& clip, double fps, const std::string& name) {
    Json body = Json::object();
    body["clip_file_path"] = clip.string();
    body["source_start_frame"] = RANGE_START;
    body["source_end_frame"] = CLIP_FRAMES;
    body["source_fps"] = fps;
    body["slow_intensity"] = 100;
    body["smoothness"] = 50;
    body["contrast"] = true;
    body["fast_intensity"] = 100;
    body["marker_slow_ranges"] =
        Json::parse("[[10, 40], [55, 85], [100, 130], [145, 175], [190, 220]]");
    body["ramp_curves"] = Json::parse(R"(["hold", "linear", "ease", "easein", "easeout"])");
    body["marker_fast_ranges"] = Json::parse("[[224, 238]]");
    body["custom_name"] = name;
    body["exportar"] = Json::parse(R"(["mlt", "xmeml", "fcpxml"])");
    return body;
}

class TimelineExport : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { dir = new TempDir(); }
    static void TearDownTestSuite() { delete dir; }
    static inline TempDir* dir = nullptr;
};

// The proof: melt plays the MLT file as the companion rendered the job, frame for frame, and
// the other two files describe the same speed graph.
TEST_F(TimelineExport, MeltPlaysTheTimelineAsTheRenderShowsIt) {
    struct Rate {
        std::string text;
        double fps;
    };
    const Rate rates[] = {
        {"24", 24.0}, {"30000/1001", 30000.0 / 1001}, {"60000/1001", 60000.0 / 1001}};
    for (const Rate& rate : rates) {
        SCOPED_TRACE("rate " + rate.text);
        const fs::path clip = make_numbered_clip(dir->path(), rate.text);
        const Json result = run_clip_job(job(), marker_body(clip, rate.fps, "timeline-proof"));
        ASSERT_TRUE(result.contains("exportados")) << result.dump();
        // Every ramp crosses a cut, so every output frame is a source frame.
        EXPECT_TRUE(result.at("sharp_slow_fallback").get<bool>());
        const fs::path render = result.at("render_path").get<std::string>();
        const Json& files = result.at("exportados");
        ASSERT_EQ(files.size(), 3u);
        std::vector<std::string> order;
        for (const auto& [format, path] : files.items()) {
            order.push_back(format);
            const fs::path file = path.get<std::string>();
            EXPECT_EQ(file.stem(), render.stem());
            EXPECT_EQ(file.parent_path(), render.parent_path());
            EXPECT_EQ(run_process({"xmllint", "--noout", file.string()}).exit_status, 0) << file;
        }
        EXPECT_EQ(order, (std::vector<std::string>{"mlt", "xmeml", "fcpxml"}));
        const std::vector<std::string> keys = [&] {
            std::vector<std::string> k;
            for (const auto& [key, value] : result.items())
                k.push_back(key);
            return k;
        }();
        EXPECT_EQ(keys.back() == "avisos" ? keys[keys.size() - 2] : keys.back(), "exportados");

        const std::vector<int> rendered = frame_numbers(render);
        // The render shows the range's frames (the first lead plays fast from its first frame)
        // and never runs backwards.
        ASSERT_FALSE(rendered.empty());
        EXPECT_GE(rendered.front(), RANGE_START);
        EXPECT_LE(rendered.back(), CLIP_FRAMES - 1);
        EXPECT_TRUE(std::is_sorted(rendered.begin(), rendered.end()));
        const fs::path mlt = files.at("mlt").get<std::string>();
        const fs::path melted = dir->path() / ("melt_" + std::to_string(rendered.size()) + ".mp4");
        const ProcessResult melt =
            run_process({"melt", "-quiet", mlt.string(), "-consumer", "avformat:" + melted.string(),
                         "vcodec=libx264", "crf=12", "an=1"});
        ASSERT_EQ(melt.exit_status, 0) << melt.err;
        const std::vector<int> melted_numbers = frame_numbers(melted);
        ASSERT_EQ(melted_numbers.size(), rendered.size());
        int differ = 0;
        for (std::size_t k = 0; k < rendered.size(); ++k) {
            EXPECT_LE(std::abs(melted_numbers[k] - rendered[k]), 1) << "output frame " << k;
            differ += melted_numbers[k] != rendered[k];
        }
        EXPECT_LE(differ, static_cast<int>(rendered.size()) / 50)
            << differ << " of " << rendered.size() << " frames differ";

        // xmeml and FCPXML give for each output frame a source position whose nearest whole
        // frame is the one shown: half a frame before the moment the MLT map gives.
        const Graph by_mlt = read_mlt(read_text(mlt), rate.fps);
        const Graph by_xmeml = read_xmeml(read_text(files.at("xmeml").get<std::string>()));
        const Graph by_fcpxml =
            read_fcpxml(read_text(files.at("fcpxml").get<std::string>()), rate.fps, rate.fps);
        ASSERT_GE(by_xmeml.size(), 2u);
        ASSERT_GE(by_fcpxml.size(), 2u);
        int off = 0;
        for (std::size_t k = 0; k < rendered.size(); ++k) {
            const double x = static_cast<double>(k);
            const double moment = graph_at(by_mlt, x);
            EXPECT_NEAR(graph_at(by_xmeml, x) + 0.5, moment, 0.5) << "xmeml, frame " << k;
            EXPECT_NEAR(graph_at(by_fcpxml, x) + 0.5, moment, 0.5) << "fcpxml, frame " << k;
            off += std::lround(graph_at(by_xmeml, x)) != rendered[k];
            off += std::lround(graph_at(by_fcpxml, x)) != rendered[k];
        }
        EXPECT_LE(off, 2 * static_cast<int>(rendered.size()) / 50);
        fs::remove(render);
        for (const auto& [format, path] : files.items())
            fs::remove(path.get<std::string>());
    }
}

TEST_F(TimelineExport, PlanOnlyWritesTheTimelinesAndNoRender) {
    const fs::path clip = make_numbered_clip(dir->path(), "24");
    const std::set<fs::path> before = folder_entries(RENDERS_DIR(), "timeline-plan");
    Json body = marker_body(clip, 24.0, "timeline-plan");
    body["solo_plan"] = true;
    body["detalle"] = true;
    const Json result = run_clip_job(job(), body);
    EXPECT_TRUE(result.at("render_path").is_null());
    std::vector<std::string> keys;
    for (const auto& [key, value] : result.items())
        keys.push_back(key);
    const auto at = std::find(keys.begin(), keys.end(), "exportados");
    ASSERT_NE(at, keys.end());
    EXPECT_EQ(*(at - 1), "detalle");
    std::set<fs::path> added;
    for (const fs::path& p : folder_entries(RENDERS_DIR(), "timeline-plan"))
        if (!before.count(p)) added.insert(p);
    std::set<fs::path> exported;
    for (const auto& [format, path] : result.at("exportados").items())
        exported.insert(fs::path(path.get<std::string>()));
    EXPECT_EQ(added, exported);
    ASSERT_EQ(exported.size(), 3u);
    for (const fs::path& p : exported) {
        EXPECT_NE(p.extension(), ".mp4");
        EXPECT_EQ(run_process({"xmllint", "--noout", p.string()}).exit_status, 0) << p;
        fs::remove(p);
    }
}

TEST_F(TimelineExport, UnknownFormatFailsNamingItAndWritesNothing) {
    const fs::path clip = make_numbered_clip(dir->path(), "24");
    const std::set<fs::path> before = folder_entries(RENDERS_DIR(), "timeline-bad");
    for (const char* formats : {R"(["mlt", "edl"])", R"("mlt")", R"([7])"}) {
        Json body = marker_body(clip, 24.0, "timeline-bad");
        body["exportar"] = Json::parse(formats);
        try {
            run_clip_job(job(), body);
            ADD_FAILURE() << formats << " was accepted";
        } catch (const ApplyError& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.rfind("No se puede exportar la timeline en el formato '", 0), 0u)
                << message;
            const std::string named = formats == std::string(R"(["mlt", "edl"])") ? "'edl'"
                                      : formats == std::string(R"("mlt")")        ? "'\"mlt\"'"
                                                                                  : "'7'";
            EXPECT_NE(message.find(named), std::string::npos) << message;
        }
    }
    EXPECT_EQ(folder_entries(RENDERS_DIR(), "timeline-bad"), before);
}

TEST(TimelineText, RatesUrlsAndEscapes) {
    struct Row {
        double fps;
        long long num, den;
    };
    for (const Row& row :
         {Row{24.0, 24, 1}, Row{30000.0 / 1001, 30000, 1001}, Row{59.94, 60000, 1001},
          Row{23.976, 24000, 1001}, Row{12.5, 12500, 1000}}) {
        const FrameRate r = frame_rate_of(row.fps);
        EXPECT_EQ(r.num, row.num) << row.fps;
        EXPECT_EQ(r.den, row.den) << row.fps;
    }
    EXPECT_EQ(file_url("/home/a b/clip#1.mp4"), "file:///home/a%20b/clip%231.mp4");
    EXPECT_EQ(file_url("C:\\Videos\\toma.mov"), "file:///C:/Videos/toma.mov");
    EXPECT_EQ(xml_escaped("a<b & \"c\""), "a&lt;b &amp; &quot;c&quot;");
}

}  // namespace
}  // namespace brindo
