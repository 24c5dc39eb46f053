// Cancelling jobs, the encoder watchdog, what encoder children inherit, and the program's stop,
// against the real service on loopback with a fake encoder on PATH.
#include "companion/job_table.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <fstream>
#include <thread>

#include "companion/service.hpp"
#include "engine/jobs/clip_jobs.hpp"
#include "engine/jobs/job_common.hpp"
#include "engine/sys/process.hpp"
#include "tests/companion/service_fixture.hpp"
#include "tests/support/clips.hpp"
#include "tests/support/fake_encoder.hpp"

namespace brindo {
namespace {
namespace fs = std::filesystem;
using namespace brindo::testkit;

constexpr const char* HANGING_ENCODER = "exec sleep 600";

int outputs_named(const std::string& name) {
    return testkit::names_containing(RENDERS_DIR(), name);
}

// The companion's temporary files and folders in `dir` (the test's own folders are not).
int temp_files_in(const fs::path& dir) {
    int found = 0;
    for (const auto& entry : fs::directory_iterator(dir))
        found += entry.path().filename().string().rfind("vimbal_", 0) == 0;
    return found;
}

// Polls until `done` holds, for up to about 10 s.
template <typename Done>
bool eventually(Done done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

Json ramp_body(const fs::path& clip, const std::string& name) {
    Json body = Json::object();
    body["clip_file_path"] = clip.string();
    body["source_start_frame"] = 0;
    body["source_end_frame"] = 30;
    body["source_fps"] = 30;
    body["slow_intensity"] = 50;
    body["smoothness"] = 50;
    body["custom_name"] = name;
    return body;
}

// The real clip jobs behind a service, with a private temporary folder and a made clip.
using JobControlService = RealJobService;

TEST_F(JobControlService, CancelStopsTheEncoderAndRemovesTheJobsFiles) {
    const FakeEncoder fake(HANGING_ENCODER);
    const std::string name = "cancel-" + std::to_string(::getpid());
    const std::string id = post_job(ramp_body(clip, name));
    const int pid = fake.wait_started();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(temp_files_in(tmp.path()), 1);  // the trimmed clip being made
    EXPECT_EQ(outputs_named(name), 1);        // the reserved output

    const RawResponse cancelled = http_post(port, "/cancelar/" + id, "");
    EXPECT_EQ(cancelled.status, 200);
    EXPECT_EQ(cancelled.body, R"({"ok": true})");
    const std::string record = R"({"ok": true, "status": "error", "error": "Trabajo cancelado"})";
    EXPECT_EQ(http_get(port, "/estado/" + id).body, record);
    EXPECT_TRUE(process_gone(pid));
    EXPECT_TRUE(eventually([&] { return temp_files_in(tmp.path()) == 0; }));
    EXPECT_TRUE(eventually([&] { return outputs_named(name) == 0; }));
    // The job's thread has ended by now; its record stays the cancel's, and a second cancel
    // changes nothing.
    EXPECT_EQ(http_post(port, "/cancelar/" + id, "{}").body, R"({"ok": true})");
    EXPECT_EQ(http_get(port, "/resultado/" + id).body, record);
}

TEST_F(JobControlService, CancelFindsJobsAsTheStatusRouteDoes) {
    const std::string ended = post_job(Json::object());
    const Json before = wait_for_job(port, ended);
    std::string upper = ended;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(c));
    const struct {
        std::string request;
        int status;
        std::string body;
    } rows[] = {
        {"POST /cancelar/" + ended + " HTTP/1.1\r\n\r\n", 200, R"({"ok": true})"},
        {"POST /cancelar/extra/" + ended + "?x=1 HTTP/1.1\r\n\r\n", 200, R"({"ok": true})"},
        {"POST /cancelar/" + upper + " HTTP/1.1\r\n\r\n", 404,
         R"({"ok": false, "error": "job_id desconocido"})"},
        {"POST /cancelar/ HTTP/1.1\r\n\r\n", 404,
         R"({"ok": false, "error": "job_id desconocido"})"},
        {"POST /cancelar HTTP/1.1\r\n\r\n", 404, R"({"ok": false, "error": "ruta desconocida"})"},
        {"POST /cancelar/" + ended + " HTTP/1.1\r\nContent-Length: 1\r\n\r\n{", 400,
         R"x({"ok": false, "error": "body invalido (JSON esperado)"})x"},
        {"GET /cancelar/" + ended + " HTTP/1.1\r\n\r\n", 404,
         R"({"ok": false, "error": "ruta desconocida"})"},
    };
    for (const auto& row : rows) {
        const RawResponse r = send_raw(port, row.request);
        EXPECT_EQ(r.status, row.status) << row.request;
        EXPECT_EQ(r.body, row.body) << row.request;
    }
    // A job that had ended keeps its record.
    EXPECT_EQ(Json::parse(http_get(port, "/estado/" + ended).body), before);
}

TEST_F(JobControlService, SilentEncoderFailsTheJobAndLeavesNothing) {
    set_encoder_silence_limit(std::chrono::milliseconds(1000));
    const FakeEncoder fake(HANGING_ENCODER);
    Json body = ramp_body(clip, "silent-" + std::to_string(::getpid()));
    body["hyperlapse_only"] = true;
    body["hyperlapse_speed"] = 2;
    const std::string id = post_job(body);
    const int pid = fake.wait_started();
    const Json record = wait_for_job(port, id);
    set_encoder_silence_limit(std::chrono::milliseconds(0));
    EXPECT_EQ(record.at("status"), "error");
    EXPECT_EQ(record.value("error", "").rfind("El encoder dejo de responder", 0), 0u) << record;
    EXPECT_TRUE(record.contains("traceback"));
    EXPECT_TRUE(process_gone(pid));
    EXPECT_EQ(outputs_named(body.at("custom_name")), 0);
}

// Regression: encoder children inherited the listening socket and kept the port after the
// companion was gone.
TEST(ServiceChildren, InheritOnlyTheirStandardStreams) {
    if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc on this system";
    TempDir dir;
    ServiceOptions options;
    options.run_job = [](JobContext& job, const Json&) {
        Json result = Json::object();
        result["fds"] = run_process(job, {"sh", "-c", "ls /proc/$$/fd"}).out;
        return result;
    };
    options.config_path = dir / "config.json";
    const unsigned short port = start_service(std::make_shared<ServiceState>(options));
    const std::string id = Json::parse(http_post(port, "/aplicar", "{}").body).at("job_id");
    const Json record = wait_for_job(port, id);
    EXPECT_EQ(record.at("result").at("fds"), "0\n1\n2\n");
}

// The real program as a child of the test, with its output streams in files. Every wait is
// bounded: a program that does not listen or exit in time is killed and the test fails, and a
// program still running when the object goes is killed and reaped.
class ProgramRun {
  public:
    explicit ProgramRun(const fs::path& dir) : out_(dir / "out.txt"), err_(dir / "err.txt") {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        std::string program = COMPANION_EXE;
        char* argv[] = {program.data(), nullptr};
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ProgramRun() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    // Polls "/ping" until the program answers; false when it exits first or never answers.
    bool wait_listening() {
        for (int i = 0; i < WAIT_TICKS && pid_ > 0; ++i) {
            try {
                if (http_get(PORT, "/ping").status == 200) return true;
            } catch (const std::exception&) {
                // Refused until the program listens.
            }
            if (reaped()) return false;
            std::this_thread::sleep_for(TICK);
        }
        return false;
    }

    // Sends `signal` and waits for the program to end: its exit code, 128 + the signal that
    // ended it, or -1 when it would not end in time (it is killed then).
    int stop(int signal) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, signal);
        for (int i = 0; i < WAIT_TICKS; ++i) {
            if (reaped()) return status_;
            std::this_thread::sleep_for(TICK);
        }
        return -1;
    }

    std::string err() const {
        std::ifstream in(err_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    static constexpr auto TICK = std::chrono::milliseconds(20);
    static constexpr int WAIT_TICKS = 3000;  // about 60 s

    // Whether the program has ended; its status is kept and it is no longer ours to kill.
    bool reaped() {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = 0;
        return true;
    }

    fs::path out_, err_;
    pid_t pid_ = 0;
    int status_ = -1;
};

// The real program, when port 8934 is free: SIGTERM stops a job's encoder and removes its
// files; after kill -9 the orphaned encoder does not hold the port, and the next start removes
// what the killed job left (and only that).
TEST(CompanionProgram, StopCleansUpAndTheNextStartRemovesCrashLeftovers) {
    namespace asio = boost::asio;
    {
        asio::io_context ioc;
        asio::ip::tcp::acceptor probe(ioc);
        boost::system::error_code ec;
        probe.open(asio::ip::tcp::v4());
        // As the program binds: connections of an earlier run in TIME_WAIT don't count.
        probe.set_option(asio::socket_base::reuse_address(true));
        probe.bind({asio::ip::make_address("127.0.0.1"), PORT}, ec);
        if (ec) GTEST_SKIP() << "port 8934 is taken by another program";
    }
    TempDir media, tmp, home;
    const fs::path clip = make_test_clip(media.path(), 1.0);
    const std::string old_tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    setenv("TMPDIR", tmp.path().c_str(), 1);
    // The program's start sweeps its renders folder too: a private home keeps it away from the
    // renders of tests running beside this one. This process's renders folder is fixed here.
    const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.path().c_str(), 1);
    ASSERT_EQ(RENDERS_DIR(), renders_dir_for_home(home.path()));
    fs::create_directories(RENDERS_DIR());
    const FakeEncoder fake(HANGING_ENCODER);

    // The job's files while its encoder hangs: the trimmed clip and the reserved output.
    const auto hang_a_job = [&](const std::string& name) {
        fs::remove(fake.pid_file());
        const std::string id =
            Json::parse(http_post(PORT, "/aplicar", to_json_line(ramp_body(clip, name))).body)
                .at("job_id");
        EXPECT_FALSE(id.empty());
        const int encoder = fake.wait_started();
        EXPECT_EQ(temp_files_in(tmp.path()), 2);  // with the user's note
        EXPECT_EQ(outputs_named(name), 1);
        return encoder;
    };

    // A user's files that look almost like ours stay through every start.
    std::ofstream(tmp / "vimbal_notes.mp4") << "";
    std::ofstream(RENDERS_DIR() / "vimbal_mine.mp4.txt") << "";

    ProgramRun first(media.path());
    ASSERT_TRUE(first.wait_listening()) << first.err();
    const std::string stopped = "stopped-" + std::to_string(::getpid());
    const int first_encoder = hang_a_job(stopped);
    ASSERT_GT(first_encoder, 0);
    EXPECT_EQ(first.stop(SIGTERM), 0) << first.err();
    EXPECT_TRUE(process_gone(first_encoder));
    EXPECT_EQ(outputs_named(stopped), 0);
    EXPECT_TRUE(fs::exists(tmp / "vimbal_notes.mp4"));
    EXPECT_EQ(temp_files_in(tmp.path()), 1);

    ProgramRun second(media.path());
    ASSERT_TRUE(second.wait_listening()) << second.err();
    const std::string crashed = "crashed-" + std::to_string(::getpid());
    const int orphan = hang_a_job(crashed);
    ASSERT_GT(orphan, 0);
    EXPECT_EQ(second.stop(SIGKILL), 128 + SIGKILL);
    EXPECT_EQ(::kill(orphan, 0), 0) << "the orphaned encoder should still run";
    {
        asio::io_context ioc;
        asio::ip::tcp::acceptor rebind(ioc);
        boost::system::error_code ec;
        rebind.open(asio::ip::tcp::v4());
        rebind.set_option(asio::socket_base::reuse_address(true));
        rebind.bind({asio::ip::make_address("127.0.0.1"), PORT}, ec);
        if (!ec) rebind.listen(1, ec);
        EXPECT_FALSE(ec) << "the orphan holds the port: " << ec.message();
    }
    ::kill(orphan, SIGKILL);
    EXPECT_TRUE(process_gone(orphan));
    EXPECT_EQ(outputs_named(crashed), 1);

    // A render a crash interrupted, of any size, goes too.
    const fs::path half_render =
        RENDERS_DIR() / ("vimbal_" + crashed + "_1765800000-part-0123456789abcdef.mp4");
    std::ofstream(half_render) << "half a render";

    ProgramRun third(media.path());
    ASSERT_TRUE(third.wait_listening()) << third.err();
    EXPECT_FALSE(fs::exists(half_render));
    EXPECT_EQ(outputs_named(crashed), 0);
    EXPECT_EQ(temp_files_in(tmp.path()), 1);
    EXPECT_TRUE(fs::exists(tmp / "vimbal_notes.mp4"));
    EXPECT_TRUE(fs::exists(RENDERS_DIR() / "vimbal_mine.mp4.txt"));
    EXPECT_EQ(third.stop(SIGINT), 0);
    EXPECT_EQ(third.err(), "");
    old_tmp.empty() ? unsetenv("TMPDIR") : setenv("TMPDIR", old_tmp.c_str(), 1);
    setenv("HOME", old_home.c_str(), 1);
}

}  // namespace
}  // namespace brindo
