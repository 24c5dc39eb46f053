/*
 * Checks the text that turns a list of picture segments into sound: segments become audio pieces,
 * pieces become an ffmpeg filter graph, and the graph goes into the command that joins sound and
 * picture. No test starts ffmpeg, so they run without media and compare plain values and strings.
 * The comparisons are exact, which makes label numbers, filter order and the count of decimals
 * part of what is fixed here. The graph ends in the label [aout], and the mux command maps that
 * same label, so the two have to change together.
 */
#include "engine/render/audio_track.hpp"
#include "engine/render/audio_track_internal.hpp"

#include <gtest/gtest.h>

namespace brindo {
namespace {

TEST(AudioTrack, TempoFilters) {
    struct Row {
        double speed;
        TempoFilter filter;
        const char* text;
    };
    const Row rows[] = {
        {2.0, TempoFilter::rubberband, "rubberband=tempo=2.0"},
        {2.414213562373095, TempoFilter::rubberband, "rubberband=tempo=2.414213562373095"},
        {1.5, TempoFilter::atempo, "atempo=1.5"},
        {2.0, TempoFilter::atempo, "atempo=2.0"},  // one link reaches its limit exactly
        {5.0, TempoFilter::atempo, "atempo=2.0,atempo=2.0,atempo=1.25"},
        {0.5, TempoFilter::atempo, "atempo=0.5"},
        {0.2, TempoFilter::atempo, "atempo=0.5,atempo=0.5,atempo=0.8"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(tempo_filter_text(row.speed, row.filter), row.text) << row.speed;
    }
}

// Source times are frame numbers divided by the source rate, so frames 30 to 90 at 30 fps become
// 1.0 to 3.0 s. The output length is taken from the segment's own seconds and not from source
// length over speed: the fast segment gives 1.0333, not 2.0 / 2.0 = 1.0. A ramp turns into a muted
// piece.
TEST(AudioTrack, PiecesFollowTheJoinedSegments) {
    const std::vector<JoinedSegment> segments = {
        {.kind = SegmentKind::normal, .start_frame = 0, .end_frame = 30, .seconds = 1.0},
        {.kind = SegmentKind::fast,
         .start_frame = 30,
         .end_frame = 90,
         .speed = 2.0,
         .seconds = 1.0333},
        {.kind = SegmentKind::ramp, .start_frame = 90, .end_frame = 120, .seconds = 2.5},
        // A fast segment at normal speed (no fast intensity) keeps its sound as it is.
        {.kind = SegmentKind::fast, .start_frame = 120, .end_frame = 150, .seconds = 1.0},
    };
    const std::vector<AudioPiece> expected = {
        {.play = AudioPlay::keep, .source_start = 0.0, .source_end = 1.0, .output_seconds = 1.0},
        {.play = AudioPlay::tempo,
         .source_start = 1.0,
         .source_end = 3.0,
         .speed = 2.0,
         .output_seconds = 1.0333},
        {.play = AudioPlay::mute, .source_start = 3.0, .source_end = 4.0, .output_seconds = 2.5},
        {.play = AudioPlay::keep, .source_start = 4.0, .source_end = 5.0, .output_seconds = 1.0},
    };
    EXPECT_EQ(audio_pieces_of(segments, 30.0), expected);
}

// Each stretch is padded with silence and then cut to its exact length, so sound that comes out
// short or long still ends with its picture. The extra source read past the end grows with the
// speed: 0.1 s at normal speed (1.0 to 1.1) and 0.2 s at 2x (4.0 to 4.2).
TEST(AudioTrack, GraphCutsRetimesMutesAndJoins) {
    struct Row {
        const char* what;
        std::vector<AudioPiece> pieces;
        std::string graph;
    };
    // A muted piece takes two streams, one fading out from its start and one fading in to its end,
    // which is why three pieces need asplit=4. The first is padded to the piece's length less the
    // second: 2.5 - 0.03 = 2.47 s. With only 0.04 s of output, each side gets 0.02 s. The 5 ms
    // fades appear only at joins, so the first stretch has no fade in there and the last has no
    // fade out.
    const Row rows[] = {
        {"one stretch at one speed, fitted to the picture",
         {{.play = AudioPlay::tempo, .source_end = 4.0, .speed = 2.0, .output_seconds = 2.0333}},
         "[1:a]asplit=1[s0];"
         "[s0]atrim=start=0.000000:end=4.200000,asetpts=PTS-STARTPTS,rubberband=tempo=2.0,"
         "asetpts=PTS-STARTPTS,apad=whole_dur=2.033300,atrim=duration=2.033300[p0];"
         "[p0]concat=n=1:v=0:a=1[aout]"},
        {"kept, sped up, muted with a fade on each side; every join fades out and in, and the "
         "sound is read a little past each stretch to fill a longer picture",
         {{.play = AudioPlay::keep, .source_start = 0.0, .source_end = 1.0, .output_seconds = 1.0},
          {.play = AudioPlay::tempo,
           .source_start = 1.0,
           .source_end = 2.0,
           .speed = 2.0,
           .output_seconds = 0.5},
          {.play = AudioPlay::mute, .source_start = 2.0, .source_end = 3.0, .output_seconds = 2.5}},
         "[1:a]asplit=4[s0][s1][s2][s3];"
         "[s0]atrim=start=0.000000:end=1.100000,asetpts=PTS-STARTPTS,"
         "apad=whole_dur=1.000000,atrim=duration=1.000000,"
         "afade=t=out:st=0.995000:d=0.005000[p0];"
         "[s1]atrim=start=1.000000:end=2.200000,asetpts=PTS-STARTPTS,rubberband=tempo=2.0,"
         "asetpts=PTS-STARTPTS,apad=whole_dur=0.500000,atrim=duration=0.500000,"
         "afade=t=in:d=0.005000,afade=t=out:st=0.495000:d=0.005000[p1];"
         "[s2]atrim=start=2.000000:end=2.030000,asetpts=PTS-STARTPTS,afade=t=out:d=0.030000,"
         "apad=whole_dur=2.470000,atrim=duration=2.470000,"
         "afade=t=in:d=0.005000,afade=t=out:st=2.465000:d=0.005000[p2];"
         "[s3]atrim=start=2.970000:end=3.000000,asetpts=PTS-STARTPTS,afade=t=in:d=0.030000,"
         "apad=whole_dur=0.030000,atrim=duration=0.030000,afade=t=in:d=0.005000[p3];"
         "[p0][p1][p2][p3]concat=n=4:v=0:a=1[aout]"},
        {"a muted stretch shorter than two fades fades over half of it each way",
         {{.play = AudioPlay::mute,
           .source_start = 1.0,
           .source_end = 1.1,
           .output_seconds = 0.04}},
         "[1:a]asplit=2[s0][s1];"
         "[s0]atrim=start=1.000000:end=1.020000,asetpts=PTS-STARTPTS,afade=t=out:d=0.020000,"
         "apad=whole_dur=0.020000,atrim=duration=0.020000,"
         "afade=t=out:st=0.015000:d=0.005000[p0];"
         "[s1]atrim=start=1.080000:end=1.100000,asetpts=PTS-STARTPTS,afade=t=in:d=0.020000,"
         "apad=whole_dur=0.020000,atrim=duration=0.020000,afade=t=in:d=0.005000[p1];"
         "[p0][p1]concat=n=2:v=0:a=1[aout]"},
        {"a piece that lasts nothing in the output is left out",
         {{.play = AudioPlay::keep, .source_end = 1.0, .output_seconds = 0.0},
          {.play = AudioPlay::keep, .source_start = 1.0, .source_end = 2.0, .output_seconds = 1.0}},
         "[1:a]asplit=1[s0];"
         "[s0]atrim=start=1.000000:end=2.100000,asetpts=PTS-STARTPTS,"
         "apad=whole_dur=1.000000,atrim=duration=1.000000[p0];"
         "[p0]concat=n=1:v=0:a=1[aout]"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(audio_graph_text(row.pieces, TempoFilter::rubberband), row.graph) << row.what;
    }
}

// The picture comes from the first input and is copied, so only the sound is encoded. The
// container is named with -f because ffmpeg could not tell it from an output name that ends in
// ".part".
TEST(AudioTrack, MuxCopiesThePictureAndEncodesTheSound) {
    const std::vector<std::string> expected = {
        "ffmpeg", "-y",           "-i",    "/r/v.mp4", "-i",        "/t/a.wav",   "-filter_complex",
        "G",      "-map",         "0:v:0", "-map",     "[aout]",    "-c:v",       "copy",
        "-c:a",   "aac",          "-b:a",  "192k",     "-movflags", "+faststart", "-f",
        "mp4",    "/r/v.mp4.part"};
    EXPECT_EQ(audio_mux_args("/r/v.mp4", "/t/a.wav", "G", "/r/v.mp4.part"), expected);
}

}  // namespace
}  // namespace brindo
