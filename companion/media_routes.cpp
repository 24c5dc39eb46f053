/*
 * Answers two kinds of media request: the facts of a clip named in the query, and a finished job's
 * video, whole or in part. The clip route gets its path through query_parameter and rules out
 * whatever is not a regular file before the video reader and the stream probe open it. The render
 * route looks an id up in the shared job table, checks the record and the file it names, and turns
 * the Range header into a span with parse_byte_range. Its successful reply carries a path, an
 * offset and a length instead of the video's bytes.
 */
#include "companion/media_routes.hpp"

#include <charconv>
#include <filesystem>
#include <system_error>

#include "engine/analysis/analysis.hpp"
#include "engine/sys/media_probe.hpp"
#include "engine/sys/os.hpp"
#include "engine/sys/paths.hpp"

namespace brindo {
namespace fs = std::filesystem;
namespace {

constexpr const char* MSG_UNKNOWN_JOB = "job_id desconocido";
constexpr const char* MSG_MEDIA_NO_PATH = "Falta la ruta del archivo (parametro ruta)";
constexpr const char* MSG_MEDIA_MISSING = "El archivo no existe";
constexpr const char* MSG_MEDIA_FOLDER = "La ruta es una carpeta, no un archivo de video";
constexpr const char* MSG_MEDIA_NOT_REGULAR = "La ruta no es un archivo normal";
constexpr const char* MSG_MEDIA_UNREADABLE = "No se pudo leer el archivo como video";
constexpr const char* MSG_NO_RENDER = "El trabajo no tiene un video terminado";
constexpr const char* MSG_RENDER_GONE = "El video del trabajo ya no existe";
constexpr const char* MSG_BAD_RANGE = "Rango de bytes fuera del video";

Json failure_body(const std::string& message) {
    Json body = Json::object();
    body["ok"] = false;
    body["error"] = message;
    return body;
}

// Gives -1 for a character that is not a hex digit, which percent_decode takes as a broken escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes in a single pass, so a decoded byte is not decoded again: "%2541" gives "%41". One
// broken escape makes the whole text absent instead of partly decoded.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // Both digits must lie inside the text before they are read: for "%4" the test is 0 +
            // 2 >= 2 and rejects it, while "%41" passes and gives 'A'.
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The digits must fill the whole text: "+5", "5x" and a number too large for 64 bits are all
// absent, not cut short or wrapped.
std::optional<std::uint64_t> parse_count(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

}  // namespace

// Splits on '&' and '=' before decoding, so an escaped "%26" inside a value does not end it. The
// first pair whose name matches decides the answer, even if its value is broken; a pair whose name
// is broken is passed over.
std::optional<std::string> query_parameter(const std::string& query, const std::string& name) {
    std::string_view rest = query;
    for (;;) {
        const std::size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const std::size_t eq = pair.find('=');
        const std::optional<std::string> key = percent_decode(pair.substr(0, eq));
        if (key && *key == name) {
            // A name without '=' counts as present but empty. Only the first '=' splits, so
            // "a=1=2" gives "1=2".
            return eq == std::string_view::npos ? std::optional<std::string>("")
                                                : percent_decode(pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

ByteRange parse_byte_range(const std::optional<std::string>& header, std::uint64_t size) {
    // Whatever this cannot read (another unit, several ranges, broken numbers) is ignored and
    // the whole file is sent, as HTTP allows.
    ByteRange whole;
    whole.length = size;
    if (!header) return whole;
    std::string_view spec = trimmed(*header);
    constexpr std::string_view unit = "bytes=";
    if (spec.size() < unit.size() || !os::iequals(spec.substr(0, unit.size()), unit)) return whole;
    spec = trimmed(spec.substr(unit.size()));
    if (spec.find(',') != std::string_view::npos) return whole;
    const std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return whole;
    const std::string_view first_text = trimmed(spec.substr(0, dash));
    const std::string_view last_text = trimmed(spec.substr(dash + 1));
    ByteRange unsatisfiable;
    unsatisfiable.kind = ByteRange::Kind::unsatisfiable;
    ByteRange part;
    part.kind = ByteRange::Kind::part;
    if (first_text.empty()) {
        // "-n": the last n bytes.
        const std::optional<std::uint64_t> n = parse_count(last_text);
        if (!n) return whole;
        if (*n == 0 || size == 0) return unsatisfiable;
        // Asking for more than there is gives the whole file, still as a part: of 1000 bytes,
        // "-300" gives first 700 and length 300, and "-5000" gives first 0 and length 1000.
        part.length = std::min(*n, size);
        part.first = size - part.length;
        return part;
    }
    const std::optional<std::uint64_t> first = parse_count(first_text);
    if (!first) return whole;
    // An open end such as "200-" runs to the last byte. Size 0 is set apart because size - 1 would
    // wrap around; the later check of first against size then refuses it.
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!last_text.empty()) {
        const std::optional<std::uint64_t> asked = parse_count(last_text);
        // An end before the start is a malformed range, not one beyond the file, so it falls back
        // to the whole file.
        if (!asked || *asked < *first) return whole;
        last = std::min(last, *asked);
    }
    // Must come before the length is worked out: with first inside the file, last cannot be below
    // it and the subtraction cannot wrap.
    if (*first >= size) return unsatisfiable;
    part.first = *first;
    // Both ends are inclusive. Of 1000 bytes, "200-499" gives 499 - 200 + 1 = 300, and "900-2000"
    // is cut to 999 and gives 100.
    part.length = last - *first + 1;
    return part;
}

HttpReply media_facts_route(const std::string& query) {
    const std::optional<std::string> path_text = query_parameter(query, "ruta");
    if (!path_text || path_text->empty()) return _send_json(400, failure_body(MSG_MEDIA_NO_PATH));
    try {
        const fs::path path = path_from_utf8(*path_text);
        // The kind of file comes first: a FIFO or a device would block or stream forever if
        // the decoder opened it.
        std::error_code ec;
        const fs::file_status status = fs::status(path, ec);
        // Tested before ec, since a missing file may set ec as well and would then be reported as
        // unreadable.
        if (status.type() == fs::file_type::not_found) {
            return _send_json(400, failure_body(MSG_MEDIA_MISSING));
        }
        if (ec) return _send_json(400, failure_body(MSG_MEDIA_UNREADABLE));
        if (status.type() == fs::file_type::directory) {
            return _send_json(400, failure_body(MSG_MEDIA_FOLDER));
        }
        if (status.type() != fs::file_type::regular) {
            return _send_json(400, failure_body(MSG_MEDIA_NOT_REGULAR));
        }
        const std::optional<VideoFacts> facts = read_video_facts(*path_text);
        // A file that opens but has no usable rate, no frames or a first frame that does not
        // decode is refused too, so a successful answer has fps and frames above zero.
        if (!facts || facts->fps <= 0 || facts->frames <= 0 || !facts->first_frame_decodes) {
            return _send_json(400, failure_body(MSG_MEDIA_UNREADABLE));
        }
        // Probing runs the probe program as a child of a context of its own; it may rightly
        // stay quiet while it reads.
        JobContext probe(Json::object(), false);
        const StreamStarts starts = probe_stream_starts(probe, *path_text);
        Json body = Json::object();
        body["ok"] = true;
        body["fps"] = facts->fps;
        body["frames"] = facts->frames;
        body["width"] = facts->width;
        body["height"] = facts->height;
        body["audio"] = starts.audio.has_value();
        return _send_json(200, body);
    } catch (const std::exception&) {
        // A path the system cannot even represent, or a reader that gave up.
        return _send_json(400, failure_body(MSG_MEDIA_UNREADABLE));
    }
}

HttpReply render_route(const std::string& path, const std::optional<std::string>& range,
                       ServiceState& state) {
    // With no '/' in the path, npos + 1 wraps to 0 and the whole path is taken as the id.
    const std::string id = path.substr(path.rfind('/') + 1);
    // The pointer shares ownership of a constant record, so it stays valid without the table's
    // lock even if another record is stored for the id meanwhile.
    const std::shared_ptr<const Json> record = find_record(*state.jobs, id);
    if (!record) return _send_json(404, failure_body(MSG_UNKNOWN_JOB));
    // Only the file the job itself recorded is ever served.
    const auto status = record->find("status");
    const auto result = record->find("result");
    // The end checks come first in the chain because the iterators may be dereferenced only after
    // them.
    if (status == record->end() || *status != "done" || result == record->end() ||
        !result->is_object()) {
        return _send_json(404, failure_body(MSG_NO_RENDER));
    }
    const auto render = result->find("render_path");
    if (render == result->end() || !render->is_string() ||
        render->get_ref<const std::string&>().empty()) {
        return _send_json(404, failure_body(MSG_NO_RENDER));
    }
    const fs::path file = path_from_utf8(render->get<std::string>());
    std::error_code ec;
    // A failed status call yields a type that is not regular, so this test covers errors as well.
    if (!fs::is_regular_file(fs::status(file, ec))) {
        return _send_json(404, failure_body(MSG_RENDER_GONE));
    }
    const std::uintmax_t size = fs::file_size(file, ec);
    // The file can vanish between the two calls, so the size has its own error check.
    if (ec) return _send_json(404, failure_body(MSG_RENDER_GONE));

    const ByteRange asked = parse_byte_range(range, size);
    if (asked.kind == ByteRange::Kind::unsatisfiable) {
        HttpReply reply = _send_json(416, failure_body(MSG_BAD_RANGE));
        // The refusal still tells the file's size, so the client can ask again within it.
        reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        reply.headers.emplace_back("Accept-Ranges", "bytes");
        return reply;
    }
    HttpReply reply;
    reply.status = asked.kind == ByteRange::Kind::part ? 206 : 200;
    reply.headers = {{"Content-Type", "video/mp4"},
                     {"Content-Length", std::to_string(asked.length)},
                     {"Accept-Ranges", "bytes"}};
    if (asked.kind == ByteRange::Kind::part) {
        // The header names the last byte itself, hence the - 1: first 200 and length 300 of 1000
        // give "bytes 200-499/1000". A part is at least one byte long, so this cannot wrap.
        reply.headers.emplace_back("Content-Range",
                                   "bytes " + std::to_string(asked.first) + "-" +
                                       std::to_string(asked.first + asked.length - 1) + "/" +
                                       std::to_string(size));
    }
    reply.headers.emplace_back("Access-Control-Allow-Origin", "*");
    reply.file = FileBody{file, asked.first, asked.length};
    return reply;
}

}  // namespace brindo
