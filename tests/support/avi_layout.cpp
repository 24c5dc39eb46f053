/*
 * Rewrites an AVI held in memory so that its early sound sits in one chunk. The movie list is cut
 * into chunks, each paired with its index entry's flags; the audio chunks covering the wanted
 * seconds are joined onto the first one, and a new movie list and index are built from the result.
 * The audio header is patched last, at offsets found in the input, which still hold because
 * everything before the movie list is copied unchanged.
 */
#include "tests/support/avi_layout.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace brindo::testkit {
namespace {

// Lowest byte first: 10 02 00 00 (hex) gives 0x210, or 528. Each byte goes through unsigned char,
// since a plain char of 0x80 or more may be negative and would fill the upper bits with ones.
std::uint32_t read_u32(const std::string& bytes, std::size_t at) {
    if (at + 4 > bytes.size()) throw std::runtime_error("AVI ends inside a field");
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

// Has no bounds check: the four bytes from `at` must already exist, which is why append_u32 grows
// the string first.
void write_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void append_u32(std::string& bytes, std::uint32_t value) {
    bytes.append(4, '\0');
    write_u32(bytes, bytes.size() - 4, value);
}

// `data` holds neither the 8-byte chunk header nor the padding byte.
struct Chunk {
    std::string id;
    std::string data;
    std::uint32_t flags = 0;  // its index entry's
};

// Offsets inside a stream header ("strh") after its 8-byte chunk header, and inside an audio
// format ("strf", WAVEFORMATEX).
constexpr std::size_t STRH_SCALE = 20;
constexpr std::size_t STRH_RATE = 24;
constexpr std::size_t STRH_LENGTH = 32;
constexpr std::size_t STRH_BUFFER = 36;
constexpr std::size_t STRH_SAMPLE_SIZE = 44;
constexpr std::size_t WAVE_BYTES_PER_SECOND = 8;
constexpr std::size_t WAVE_BLOCK_ALIGN = 12;

// Where the chunk `id` with list type or stream type `type` at offset 8 starts, from `from`.
std::size_t find_chunk(const std::string& bytes, const std::string& id, const std::string& type,
                       std::size_t from = 0) {
    // A plain byte search, going on one byte after a mismatch, because the same id also heads
    // lists or streams of other types.
    for (std::size_t at = bytes.find(id, from); at != std::string::npos;
         at = bytes.find(id, at + 1)) {
        if (bytes.compare(at + 8, 4, type) == 0) return at;
    }
    throw std::runtime_error("AVI without " + id + " " + type);
}

}  // namespace

void preload_avi_audio(const std::filesystem::path& in, const std::filesystem::path& out,
                       double seconds) {
    std::ifstream file(in, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t movi = find_chunk(bytes, "LIST", "movi");
    // The size field counts what follows it, hence the 8: a list at 300 with size 1000 ends at
    // 1308.
    const std::size_t movi_end = movi + 8 + read_u32(bytes, movi + 4);
    const std::size_t idx1 = bytes.find("idx1", movi_end);
    if (idx1 == std::string::npos) throw std::runtime_error("AVI without idx1");

    // The chunks of the movie list, each with the flags of its index entry (same order).
    std::vector<Chunk> chunks;
    for (std::size_t at = movi + 12; at < movi_end;) {
        const std::uint32_t size = read_u32(bytes, at + 4);
        chunks.push_back({bytes.substr(at, 4), bytes.substr(at + 8, size)});
        // The padding byte is not in the size: 5 data bytes take 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    // An entry is 16 bytes: id, flags, offset, size. Flags are matched by position alone, so a
    // differing count is refused.
    const std::size_t entries = read_u32(bytes, idx1 + 4) / 16;
    if (entries != chunks.size()) throw std::runtime_error("idx1 does not list every chunk");
    for (std::size_t k = 0; k < entries; ++k)
        chunks[k].flags = read_u32(bytes, idx1 + 8 + 16 * k + 4);

    // Audio chunks of ffmpeg's muxer last scale / rate seconds each.
    const std::size_t video_strh = find_chunk(bytes, "strh", "vids");
    const std::size_t audio_strh = find_chunk(bytes, "strh", "auds", video_strh + 4);
    const std::size_t audio_strf = bytes.find("strf", audio_strh);
    const double chunk_seconds = static_cast<double>(read_u32(bytes, audio_strh + 8 + STRH_SCALE)) /
                                 read_u32(bytes, audio_strh + 8 + STRH_RATE);
    // With scale 1152 and rate 44100 a chunk lasts about 0.026 s, so one second rounds to 38
    // chunks. Both 0 and 1 leave the chunks as they were.
    const auto merged = static_cast<std::size_t>(std::lround(seconds / chunk_seconds));

    std::vector<Chunk> laid;
    std::size_t audio_seen = 0;
    // A position, not a pointer, because `laid` may move its elements as it grows.
    std::size_t first_audio = 0;
    std::uint32_t audio_bytes = 0;
    std::uint32_t largest = 0;
    for (Chunk& chunk : chunks) {
        if (chunk.id == "01wb") {
            audio_bytes += static_cast<std::uint32_t>(chunk.data.size());
            if (audio_seen++ == 0) {
                first_audio = laid.size();
            } else if (audio_seen <= merged) {
                // With `merged` = 3 the second and third audio chunks end here and the fourth is
                // kept apart. The joined chunk has the first one's place and flags.
                laid[first_audio].data += chunk.data;
                continue;
            }
        }
        laid.push_back(std::move(chunk));
    }

    // Starting with the list type makes movie.size() the offset the index needs: the first chunk
    // is at 4 and, after 5 data bytes, the next at 18.
    std::string movie = "movi";
    std::string index;
    for (const Chunk& chunk : laid) {
        index += chunk.id;
        append_u32(index, chunk.flags);
        append_u32(index, static_cast<std::uint32_t>(movie.size()));  // from "movi"
        append_u32(index, static_cast<std::uint32_t>(chunk.data.size()));
        movie += chunk.id;
        append_u32(movie, static_cast<std::uint32_t>(chunk.data.size()));
        movie += chunk.data;
        if (chunk.data.size() & 1) movie += '\0';
        largest = std::max(largest, static_cast<std::uint32_t>(chunk.data.size()));
    }

    std::string result = bytes.substr(0, movi);
    result += "LIST";
    append_u32(result, static_cast<std::uint32_t>(movie.size()));
    result += movie;
    result += "idx1";
    append_u32(result, static_cast<std::uint32_t>(index.size()));
    result += index;
    // The outer size leaves out its own 8-byte header and is known only once the whole file is
    // built.
    write_u32(result, 4, static_cast<std::uint32_t>(result.size() - 8));
    // The audio is counted in bytes now: one "sample" is a byte, at the format's byte rate.
    const std::size_t strh = audio_strh + 8;
    write_u32(result, strh + STRH_SCALE, 1);
    // At 16000 bytes a second, byte 8000 plays at 0.5 s wherever the chunk borders fall.
    write_u32(result, strh + STRH_RATE, read_u32(bytes, audio_strf + 8 + WAVE_BYTES_PER_SECOND));
    write_u32(result, strh + STRH_LENGTH, audio_bytes);
    // Taken over the video chunks too, so it is at least the size of the joined audio chunk.
    write_u32(result, strh + STRH_BUFFER, largest);
    write_u32(result, strh + STRH_SAMPLE_SIZE, 1);
    result[audio_strf + 8 + WAVE_BLOCK_ALIGN] = 1;
    result[audio_strf + 8 + WAVE_BLOCK_ALIGN + 1] = 0;
    std::ofstream(out, std::ios::binary | std::ios::trunc) << result;
}

}  // namespace brindo::testkit
