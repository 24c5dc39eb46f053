/*
 * Checks the routes that describe a clip (/medio) and hand out a finished render (/render), at
 * three depths. The MediaRoutes tests call route_request directly, without a socket; ByteRanges
 * tests the Range header parser alone; RenderRoute starts the service, runs a real job and
 * compares what arrives with the file on disk. That last test also stores hand-made records in the
 * service's own job table, to reach states a successful job doesn't leave. Reply bodies are
 * compared as whole strings, so a change in key order, spacing or wording fails here.
 */
#include "companion/media_routes.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "companion/job_table.hpp"
#include "companion/routing.hpp"
#include "engine/jobs/clip_jobs.hpp"
#include "tests/companion/service_fixture.hpp"
#include "tests/support/clips.hpp"

namespace brindo {
namespace {
using namespace brindo::testkit;
namespace fs = std::filesystem;

// Works byte by byte, so a UTF-8 letter becomes several escapes: ñ is the bytes C3 B1 and turns
// into %C3%B1. The slash is escaped too, which lets a full path travel as a query value or as one
// segment of a URL.
std::string percent_encoded(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // std::isalnum is undefined for negative values other than EOF, and a plain char above 127
        // may be negative. The cast also keeps the shift below within 0 to 15, the range of the
        // hex table.
        const auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}

// The message goes in unescaped, so it must hold no quotes or backslashes.
std::string error_body(const std::string& message) {
    return R"({"ok": false, "error": ")" + message + "\"}";
}

// The router alone, with jobs that end at once; media made once for every test.
class MediaRoutes : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        media = new TempDir();
        // 1.0 s at 25 fps gives the 25 frames expected below, and this clip has no audio track.
        make_test_clip(media->path(), 1.0, 25, "mudo clip.mp4");
        // A name with spaces, accents and characters a query must escape.
        ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30:duration=1", "-f", "lavfi", "-i",
                "sine=frequency=440:duration=1", "-c:v", "libx264", "-preset", "ultrafast",
                "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                (media->path() / "con sonido ñ&+%.mp4").string()});
    }
    static void TearDownTestSuite() { delete media; }

    // Each test gets its own state, so no job records carry over. The settings path lies in the
    // test's temporary folder, which keeps the machine's real settings out of the result.
    void SetUp() override {
        ServiceOptions options;
        options.run_job = [](JobContext&, const Json&) { return Json::object(); };
        options.config_path = dir / "VimbalAI" / "config.json";
        state = std::make_shared<ServiceState>(options);
    }

    // The empty last field is the request body. With no headers passed there is no Origin, so the
    // request doesn't count as coming from another site's page.
    HttpReply get(const std::string& target, Headers headers = {}) {
        return route_request({"GET", target, std::move(headers), ""}, state);
    }

    static TempDir* media;
    TempDir dir;
    std::shared_ptr<ServiceState> state;
};
// The member isn't declared inline, so it needs this definition outside the class to link.
TempDir* MediaRoutes::media = nullptr;

TEST_F(MediaRoutes, MediaFactsOfAClip) {
    const struct {
        std::string name;
        std::string body;
    } rows[] = {
        {"mudo clip.mp4",
         R"({"ok": true, "fps": 25.0, "frames": 25, "width": 320, "height": 180, "audio": false})"},
        {"con sonido ñ&+%.mp4",
         R"({"ok": true, "fps": 30.0, "frames": 30, "width": 160, "height": 90, "audio": true})"},
    };
    for (const auto& row : rows) {
        // The extra x=1 in front makes sure that ruta is found by name and not by being first.
        const std::string target =
            "/medio?x=1&ruta=" + percent_encoded((media->path() / row.name).string());
        const HttpReply reply = get(target);
        EXPECT_EQ(reply.status, 200) << row.name;
        EXPECT_EQ(reply.body, row.body) << row.name;
        // The position is part of the check: a header added before this one moves it from third
        // place and fails the test.
        EXPECT_EQ(reply.headers.at(2).first, "Access-Control-Allow-Origin");
    }
    // A form's '+' for a space reads as one too.
    const std::string plus = percent_encoded(media->path().string()) + "%2Fmudo+clip.mp4";
    // Only the file name has a bare plus. One in the folder's path would be sent as %2B and stay a
    // plus.
    EXPECT_EQ(get("/medio?ruta=" + plus).status, 200);
}

// Paths that are no clip get a Spanish sentence and 400; a FIFO or a device is never opened
// (opening a FIFO with no writer would block the route for good).
TEST_F(MediaRoutes, WhatIsNoClipIsRefusedWithoutOpeningIt) {
    const fs::path fifo = dir / "tuberia.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path text = dir / "notas.mp4";
    std::ofstream(text) << "no es un video\n";
    const fs::path empty = dir / "vacio.mp4";
    // The braces matter: with parentheses this line would declare a variable called `empty`
    // instead of creating the file.
    std::ofstream{empty};
    // Four rows share this message: no parameter, an empty one, one under another name, and one
    // with an escape that can't be decoded.
    const std::string no_path = error_body("Falta la ruta del archivo (parametro ruta)");
    const std::string unreadable = error_body("No se pudo leer el archivo como video");
    const struct {
        std::string target;
        std::string body;
    } rows[] = {
        {"/medio", no_path},
        {"/medio?ruta=", no_path},
        {"/medio?otra=%2Ftmp", no_path},
        {"/medio?ruta=%2Ftmp%2Fx%ZZ", no_path},  // a broken escape names no path
        {"/medio?ruta=" + percent_encoded((dir / "falta.mp4").string()),
         error_body("El archivo no existe")},
        {"/medio?ruta=" + percent_encoded(dir.path().string()),
         error_body("La ruta es una carpeta, no un archivo de video")},
        {"/medio?ruta=" + percent_encoded(fifo.string()),
         error_body("La ruta no es un archivo normal")},
        {"/medio?ruta=%2Fdev%2Fzero", error_body("La ruta no es un archivo normal")},
        {"/medio?ruta=" + percent_encoded(text.string()), unreadable},
        {"/medio?ruta=" + percent_encoded(empty.string()), unreadable},
    };
    for (const auto& row : rows) {
        const HttpReply reply = get(row.target);
        EXPECT_EQ(reply.status, 400) << row.target;
        EXPECT_EQ(reply.body, row.body) << row.target;
    }
    // Pages of other origins get nothing, as on every route.
    const HttpReply foreign =
        get("/medio?ruta=" + percent_encoded((media->path() / "mudo clip.mp4").string()),
            {{"Origin", "http://localhost:3000"}});
    // The clip is readable, so the refusal comes from the Origin header alone. A page on localhost
    // counts as foreign too.
    EXPECT_EQ(foreign.status, 403);
}

TEST(ByteRanges, WhatARangeHeaderAsksOfAFile) {
    using K = ByteRange::Kind;
    // `first` counts from 0 and `length` is what remains after cutting to the file. Of 100 bytes,
    // "-5" gives first 95, length 5; "90-500" stops at byte 99, so length 10; "100-" starts one
    // past the last byte and can't be met. A number too big for 64 bits counts as unreadable, not
    // as past the end, so it yields the whole file.
    const struct {
        std::optional<std::string> header;
        std::uint64_t size;
        K kind;
        std::uint64_t first, length;
    } rows[] = {
        {std::nullopt, 100, K::whole, 0, 100},
        {"bytes=0-9", 100, K::part, 0, 10},
        {"bytes=10-", 100, K::part, 10, 90},
        {"bytes=-5", 100, K::part, 95, 5},
        {"bytes=-500", 100, K::part, 0, 100},
        {"bytes=90-500", 100, K::part, 90, 10},
        {"Bytes= 99-99 ", 100, K::part, 99, 1},
        {"bytes=100-", 100, K::unsatisfiable, 0, 0},
        {"bytes=100-200", 100, K::unsatisfiable, 0, 0},
        {"bytes=-0", 100, K::unsatisfiable, 0, 0},
        {"bytes=0-", 0, K::unsatisfiable, 0, 0},
        // What cannot be read is ignored: the whole file.
        {"bytes=5-1", 100, K::whole, 0, 100},
        {"bytes=0-1,5-6", 100, K::whole, 0, 100},
        {"items=0-1", 100, K::whole, 0, 100},
        {"bytes=a-b", 100, K::whole, 0, 100},
        {"bytes=99999999999999999999999-", 100, K::whole, 0, 100},
    };
    for (const auto& row : rows) {
        const ByteRange r = parse_byte_range(row.header, row.size);
        const std::string label = row.header.value_or("(none)");
        EXPECT_EQ(r.kind, row.kind) << label;
        // Without a satisfiable range there is no position to compare; the zeros in those rows are
        // only filler.
        if (r.kind != K::unsatisfiable) {
            EXPECT_EQ(r.first, row.first) << label;
            EXPECT_EQ(r.length, row.length) << label;
        }
    }
}

// Binary mode keeps the bytes unchanged. A file that can't be opened reads as an empty string,
// which the size check in the render test catches.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A real job's render over a real socket: the whole file, ranges of it, and the jobs that have
// no render to give.
TEST(RenderRoute, StreamsOnlyTheJobsOwnRender) {
    TempDir dir;
    ServiceOptions options;
    options.run_job = run_clip_job;
    options.config_path = dir / "VimbalAI" / "config.json";
    // The test keeps this pointer so that it can later add records to the same table the running
    // service reads.
    const auto state = std::make_shared<ServiceState>(options);
    const unsigned short port = start_service(state);

    // 2.0 s at 30 fps is 60 frames, so the range 0 to 60 below covers the whole clip.
    const fs::path clip = make_test_clip(dir.path(), 2.0, 30);
    Json body = Json::object();
    body["hyperlapse_only"] = true;
    body["clip_file_path"] = clip.string();
    body["source_start_frame"] = 0;
    body["source_end_frame"] = 60;
    body["source_fps"] = 30;
    body["hyperlapse_speed"] = 2;
    const RawResponse accepted = http_post(port, "/aplicar", to_json_line(body));
    const std::string id = Json::parse(accepted.body).at("job_id");
    // The POST is answered with an id while the job may still be working, so the render must not
    // be read before this returns.
    const Json done = wait_for_job(port, id);
    ASSERT_EQ(done.at("status"), "done") << done.dump();
    const fs::path render = done.at("result").at("render_path").get<std::string>();
    const std::string bytes = read_file(render);
    // Stops the test on a near-empty file, for which the ranges and substr calls below would make
    // no sense.
    ASSERT_GT(bytes.size(), 1000u);
    const std::string size = std::to_string(bytes.size());

    const RawResponse whole = http_get(port, "/render/" + id);
    EXPECT_EQ(whole.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(whole.header("Content-Type"), "video/mp4");
    EXPECT_EQ(whole.header("Content-Length"), size);
    EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(whole.header("Access-Control-Allow-Origin"), "*");
    EXPECT_TRUE(whole.body == bytes);
    // What was sent plays: the whole render decodes to its frames.
    const fs::path copy = dir / "copia.mp4";
    std::ofstream(copy, std::ios::binary) << whole.body;
    // Has to be an ASSERT, because the next line dereferences the same result.
    ASSERT_NE(probe(copy).video(), nullptr);
    EXPECT_EQ(probe(copy).video()->frames, probe(render).video()->frames);

    // The request is written out by hand to carry a Range header; the empty line at its end closes
    // the headers.
    const auto ranged = [&](const std::string& range) {
        return send_raw(port, "GET /render/" + id + " HTTP/1.1\r\nHost: 127.0.0.1:8934\r\nRange: " +
                                  range + "\r\n\r\n");
    };
    const std::size_t n = bytes.size();
    // Here `last` is the index of the final byte, as in Content-Range, not a length. With n =
    // 5000, "-50" means bytes 4950 to 4999, and an end of n + 1000 is cut to 4999.
    const struct {
        std::string range;
        std::size_t first, last;
    } parts[] = {
        {"bytes=0-99", 0, 99},
        {"bytes=100-", 100, n - 1},
        {"bytes=-50", n - 50, n - 1},
        {"bytes=" + std::to_string(n - 10) + "-" + std::to_string(n + 1000), n - 10, n - 1},
    };
    for (const auto& part : parts) {
        const RawResponse r = ranged(part.range);
        EXPECT_EQ(r.status, 206) << part.range;
        EXPECT_EQ(r.header("Content-Range"), "bytes " + std::to_string(part.first) + "-" +
                                                 std::to_string(part.last) + "/" + size)
            << part.range;
        EXPECT_EQ(r.header("Content-Length"), std::to_string(part.last - part.first + 1));
        EXPECT_TRUE(r.body == bytes.substr(part.first, part.last - part.first + 1)) << part.range;
    }
    // A start equal to the size is one past the last byte, the smallest start that can't be met.
    // The reply then gives the size after a star in place of a range.
    const RawResponse beyond = ranged("bytes=" + size + "-");
    EXPECT_EQ(beyond.status, 416);
    EXPECT_EQ(beyond.header("Content-Range"), "bytes */" + size);

    // A file several buffers long goes out whole and in parts, byte for byte.
    std::string large(3 * 256 * 1024 + 12345, '\0');
    // Each byte is bits 13 to 20 of the product. The multiplier is odd, so moving by 256 KiB (2 to
    // the 18th) flips bit 18 and always changes the byte. A block of that size sent twice, skipped
    // or out of order therefore shows up in the comparison.
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>((i * 2654435761u) >> 13);
    const fs::path large_file = dir / "grande.mp4";
    std::ofstream(large_file, std::ios::binary) << large;
    Json large_record = Json::parse(R"({"status": "done", "result": {}})");
    large_record["result"]["render_path"] = large_file.string();
    // No job runs for this id: the record alone is enough for the route to find the file.
    store_record(*state->jobs, "grande", large_record);
    EXPECT_TRUE(http_get(port, "/render/grande").body == large);
    const RawResponse middle =
        send_raw(port, "GET /render/grande HTTP/1.1\r\nRange: bytes=200000-600000\r\n\r\n");
    EXPECT_EQ(middle.status, 206);
    // Both ends are included, so 200000 to 600000 is 400001 bytes. The stretch crosses the 256 KiB
    // and 512 KiB marks.
    EXPECT_TRUE(middle.body == large.substr(200000, 400001));

    // Jobs without a render: still running, ended in error, a plan without a file, a file that
    // is gone; and ids no job has. A request's own path is never served.
    const fs::path gone = dir / "borrado.mp4";
    store_record(*state->jobs, "corriendo", Json::parse(R"({"status": "running"})"));
    store_record(*state->jobs, "fallado", Json::parse(R"({"status": "error", "error": "x"})"));
    store_record(*state->jobs, "plan",
                 Json::parse(R"({"status": "done", "result": {"render_path": null}})"));
    Json gone_record = Json::parse(R"({"status": "done", "result": {}})");
    // The test never creates this file, so the record names a render that isn't on disk. That gets
    // a different message from a record with no path.
    gone_record["result"]["render_path"] = gone.string();
    store_record(*state->jobs, "borrado", gone_record);
    const std::string no_render = error_body("El trabajo no tiene un video terminado");
    const struct {
        std::string target;
        std::string body;
    } missing[] = {
        {"/render/corriendo", no_render},
        {"/render/fallado", no_render},
        {"/render/plan", no_render},
        {"/render/borrado", error_body("El video del trabajo ya no existe")},
        {"/render/desconocido", error_body("job_id desconocido")},
        {"/render/", error_body("job_id desconocido")},
        {"/render/" + percent_encoded(render.string()), error_body("job_id desconocido")},
    };
    // The last row asks for a render that does exist, but by its path. The text after /render/ is
    // looked up as a job id, so the path is just an unknown id.
    for (const auto& row : missing) {
        const RawResponse r = http_get(port, row.target);
        EXPECT_EQ(r.status, 404) << row.target;
        EXPECT_EQ(r.body, row.body) << row.target;
    }
    // Another origin's page gets nothing.
    EXPECT_EQ(
        send_raw(port, "GET /render/" + id + " HTTP/1.1\r\nOrigin: http://localhost:3000\r\n\r\n")
            .status,
        403);
}

}  // namespace
}  // namespace brindo
