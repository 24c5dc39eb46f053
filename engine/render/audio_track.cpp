#include "engine/render/audio_track.hpp"
#include "engine/render/audio_track_internal.hpp"

#include <algorithm>
#include <memory>

#include "engine/analysis/onsets.hpp"
#include "engine/base/json_text.hpp"
#include "engine/base/steps.hpp"
#include "engine/render/ramp_sound.hpp"
#include "engine/sys/media_probe.hpp"
#include "engine/sys/process.hpp"
#include "engine/sys/temp_files.hpp"

namespace brindo {
namespace {

// Times in the graph: microseconds, far finer than one sample at any audio rate.
constexpr int GRAPH_DECIMALS = 6;
// atempo's own range per link of the chain.
constexpr double ATEMPO_MAX_STEP = 2.0;
constexpr double ATEMPO_MIN_STEP = 0.5;
constexpr const char* AUDIO_BITRATE = "192k";

std::string seconds_text(double seconds) {
    return format_fixed(seconds, GRAPH_DECIMALS);
}

// One part of the graph: input audio [from, to) made into `length` seconds of output.
struct Part {
    double from = 0;
    double to = 0;
    double length = 0;
    std::string filters;  // between the cut and the fit to length; empty for none
    // Input seconds taken after `to`: when the picture lasts a little longer than the sound
    // (frame rounding, a tempo filter that ends early) its length is filled with the sound that
    // follows instead of silence, so the sound runs on into the fade at the join.
    double extra = 0;
    // The input the part comes from: 0 for the range's sound (cut from it), or the number of
    // a stretched piece's own input (already cut, stretched and as long as the part).
    int own_input = 0;
};

std::vector<Part> parts_of(const AudioPiece& piece, TempoFilter filter) {
    const double length = piece.output_seconds;
    switch (piece.play) {
        case AudioPlay::keep:
            return {{piece.source_start, piece.source_end, length, "", JOIN_MARGIN_SECONDS}};
        case AudioPlay::tempo:
            return {{piece.source_start, piece.source_end, length,
                     tempo_filter_text(piece.speed, filter) + ",asetpts=PTS-STARTPTS",
                     JOIN_MARGIN_SECONDS * piece.speed}};
        case AudioPlay::stretch:
            return {{0.0, length, length, "", 0.0}};
        case AudioPlay::mute: {
            const double fade = std::min(MUTE_FADE_SECONDS, length / 2);
            const std::string d = seconds_text(fade);
            const double tail_from = std::max(0.0, piece.source_end - fade);
            return {{piece.source_start, piece.source_start + fade, length - fade,
                     "afade=t=out:d=" + d},
                    {tail_from, tail_from + fade, fade, "afade=t=in:d=" + d}};
        }
    }
    return {};
}

// Whether the ffmpeg on PATH has the rubberband filter; asked once per program.
TempoFilter available_tempo_filter() {
    static const TempoFilter filter = [] {
        const ProcessResult r = run_process({"ffmpeg", "-hide_banner", "-filters"});
        return r.out.find(" rubberband ") != std::string::npos ? TempoFilter::rubberband
                                                               : TempoFilter::atempo;
    }();
    return filter;
}

}  // namespace

std::string tempo_filter_text(double speed, TempoFilter filter) {
    if (filter == TempoFilter::rubberband) return "rubberband=tempo=" + format_double(speed);
    std::string text;
    double rest = speed;
    while (rest > ATEMPO_MAX_STEP) {
        text += "atempo=" + format_double(ATEMPO_MAX_STEP) + ",";
        rest /= ATEMPO_MAX_STEP;
    }
    while (rest < ATEMPO_MIN_STEP) {
        text += "atempo=" + format_double(ATEMPO_MIN_STEP) + ",";
        rest /= ATEMPO_MIN_STEP;
    }
    return text + "atempo=" + format_double(rest);
}

std::string audio_graph_text(const std::vector<AudioPiece>& pieces, TempoFilter filter) {
    std::vector<Part> parts;
    for (const AudioPiece& piece : pieces) {
        if (!(piece.output_seconds > 0)) continue;
        for (Part& part : parts_of(piece, filter))
            parts.push_back(std::move(part));
    }
    const std::string n = std::to_string(parts.size());
    std::string graph = "[1:a]asplit=" + n;
    for (std::size_t i = 0; i < parts.size(); ++i)
        graph += "[s" + std::to_string(i) + "]";
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Part& part = parts[i];
        const std::string index = std::to_string(i);
        const std::string length = seconds_text(part.length);
        graph += ";[s" + index + "]atrim=start=" + seconds_text(part.from) +
                 ":end=" + seconds_text(part.to + part.extra) + ",asetpts=PTS-STARTPTS,";
        if (!part.filters.empty()) graph += part.filters + ",";
        // Tempo filters end a little early and frame rounding makes the picture a little
        // longer or shorter: every part gets exactly the length of the picture it goes with.
        graph += "apad=whole_dur=" + length + ",atrim=duration=" + length;
        // Neighbouring parts rarely continue one another's wave (a tempo change, a cut to the
        // picture's length): each join fades out and back in so the sound never jumps.
        const double fade = std::min(JOIN_FADE_SECONDS, part.length / 2);
        if (i > 0) graph += ",afade=t=in:d=" + seconds_text(fade);
        if (i + 1 < parts.size()) {
            graph +=
                ",afade=t=out:st=" + seconds_text(part.length - fade) + ":d=" + seconds_text(fade);
        }
        graph += "[p" + index + "]";
        joined += "[p" + index + "]";
    }
    return graph + ";" + joined + "concat=n=" + n + ":v=0:a=1[aout]";
}

std::string stretched_audio_graph_text(const std::vector<AudioPiece>& pieces, TempoFilter filter) {
    std::vector<Part> parts;
    int stretched = 0;
    for (const AudioPiece& piece : pieces) {
        if (!(piece.output_seconds > 0)) continue;
        for (Part& part : parts_of(piece, filter)) {
            if (piece.play == AudioPlay::stretch) part.own_input = 2 + stretched++;
            parts.push_back(std::move(part));
        }
    }
    // Each join overlaps the sound that follows a part with the start of the next one; a part
    // is lengthened by the overlap so that the whole keeps its length.
    std::vector<double> overlaps(parts.size(), 0.0);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        overlaps[i] =
            std::min({JOIN_CROSSFADE_SECONDS, parts[i].length / 2, parts[i + 1].length / 2});
    }
    std::size_t from_range = 0;
    for (const Part& part : parts)
        if (part.own_input == 0) ++from_range;
    std::string graph;
    if (from_range > 0) {
        graph = "[1:a]asplit=" + std::to_string(from_range);
        for (std::size_t i = 0; i < from_range; ++i)
            graph += "[s" + std::to_string(i) + "]";
        graph += ";";
    }
    std::size_t split = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Part& part = parts[i];
        const std::string length = seconds_text(part.length + overlaps[i]);
        if (part.own_input == 0) {
            graph += "[s" + std::to_string(split++) + "]atrim=start=" + seconds_text(part.from) +
                     ":end=" + seconds_text(part.to + part.extra + overlaps[i]) +
                     ",asetpts=PTS-STARTPTS,";
            if (!part.filters.empty()) graph += part.filters + ",";
        } else {
            graph.append("[").append(std::to_string(part.own_input)).append(":a]");
            graph += "asetpts=PTS-STARTPTS,";
        }
        graph += "apad=whole_dur=" + length + ",atrim=duration=" + length + "[p" +
                 std::to_string(i) + "];";
    }
    if (parts.size() == 1) return graph + "[p0]anull[aout]";
    std::string last = "[p0]";
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string next = i + 1 < parts.size() ? "[x" + std::to_string(i) + "]" : "[aout]";
        graph += last + "[p" + std::to_string(i) +
                 "]acrossfade=d=" + seconds_text(overlaps[i - 1]) + ":c1=tri:c2=tri" + next;
        if (i + 1 < parts.size()) graph += ";";
        last = next;
    }
    return graph;
}

std::vector<std::string> audio_mux_args(const std::string& video_path,
                                        const std::string& audio_path, const std::string& graph,
                                        const std::string& out_path,
                                        const std::vector<std::string>& stretched_paths) {
    std::vector<std::string> args = {"ffmpeg", "-y", "-i", video_path, "-i", audio_path};
    for (const std::string& path : stretched_paths)
        args.insert(args.end(), {"-i", path});
    const std::vector<std::string> rest = {"-filter_complex",
                                           graph,
                                           "-map",
                                           "0:v:0",
                                           "-map",
                                           "[aout]",
                                           "-c:v",
                                           "copy",
                                           "-c:a",
                                           "aac",
                                           "-b:a",
                                           AUDIO_BITRATE,
                                           "-movflags",
                                           "+faststart",
                                           "-f",
                                           "mp4",
                                           out_path};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
}

std::vector<std::string> audio_mux_args(const std::string& video_path,
                                        const std::string& audio_path, const std::string& graph,
                                        const std::string& out_path) {
    return {"ffmpeg", "-y",    "-i",    video_path,    "-i",        audio_path,   "-filter_complex",
            graph,    "-map",  "0:v:0", "-map",        "[aout]",    "-c:v",       "copy",
            "-c:a",   "aac",   "-b:a",  AUDIO_BITRATE, "-movflags", "+faststart", "-f",
            "mp4",    out_path};
}

std::vector<AudioPiece> audio_pieces_of(const std::vector<JoinedSegment>& segments, double fps) {
    std::vector<AudioPiece> pieces;
    for (const JoinedSegment& s : segments) {
        AudioPiece piece{.source_start = static_cast<double>(s.start_frame) / fps,
                         .source_end = static_cast<double>(s.end_frame) / fps,
                         .output_seconds = s.seconds};
        if (s.kind == SegmentKind::ramp) {
            piece.play = AudioPlay::mute;
        } else if (s.kind == SegmentKind::fast && s.speed != 1.0) {
            piece.play = AudioPlay::tempo;
            piece.speed = s.speed;
        }
        pieces.push_back(piece);
    }
    return pieces;
}

bool mux_clip_audio(JobContext& job, const std::string& video_path, const std::string& source_path,
                    double start_seconds, double duration_seconds,
                    const std::vector<AudioPiece>& pieces, const std::string& out_path) {
    const bool any_sound = std::any_of(pieces.begin(), pieces.end(),
                                       [](const AudioPiece& p) { return p.output_seconds > 0; });
    if (!any_sound) return false;
    TempFile wav(job, ".wav");
    {
        StepScope step(job.steps(), "copy clip audio");
        if (!copy_range_audio(job, source_path, start_seconds, duration_seconds, wav.text())) {
            // A clip whose audio decodes at all has sound that could not be made, which is
            // not the same as a clip without sound.
            if (probe_stream_starts(job, source_path).audio) {
                throw ProcessError("the audio of " + source_path + " could not be copied");
            }
            return false;
        }
    }
    const bool any_stretch = std::any_of(pieces.begin(), pieces.end(), [](const AudioPiece& p) {
        return p.play == AudioPlay::stretch && p.output_seconds > 0;
    });
    if (!any_stretch) {
        StepScope step(job.steps(), "lay clip audio");
        run_checked(job,
                    audio_mux_args(video_path, wav.text(),
                                   audio_graph_text(pieces, available_tempo_filter()), out_path));
        return true;
    }
    // Each stretched piece is made as long as its part of the graph, overlap included.
    std::vector<std::unique_ptr<TempFile>> stretched;
    std::vector<std::string> stretched_paths;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const AudioPiece& piece = pieces[i];
        if (piece.play != AudioPlay::stretch || !(piece.output_seconds > 0)) continue;
        const bool last =
            std::none_of(pieces.begin() + static_cast<std::ptrdiff_t>(i) + 1, pieces.end(),
                         [](const AudioPiece& p) { return p.output_seconds > 0; });
        stretched.push_back(std::make_unique<TempFile>(job, ".wav"));
        stretch_piece_sound(job, wav.text(), piece, last ? 0.0 : JOIN_CROSSFADE_SECONDS,
                            stretched.back()->text());
        stretched_paths.push_back(stretched.back()->text());
    }
    StepScope step(job.steps(), "lay clip audio");
    run_checked(job, audio_mux_args(video_path, wav.text(),
                                    stretched_audio_graph_text(pieces, available_tempo_filter()),
                                    out_path, stretched_paths));
    return true;
}

}  // namespace brindo
