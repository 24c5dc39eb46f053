// The pure steps of laying the sound: tempo filters, the filter graph and the encoder's
// arguments.
#pragma once

#include <string>
#include <vector>

#include "engine/render/audio_track.hpp"

namespace brindo {

// "rubberband" keeps the pitch best and places sounds within a few milliseconds; "atempo" is
// in every ffmpeg build.
enum class TempoFilter { rubberband, atempo };

// The filters that play audio `speed` times as fast with its pitch kept. atempo is chained in
// factors of 2 (or 0.5) so that no single one goes beyond them, where it starts skipping.
std::string tempo_filter_text(double speed, TempoFilter filter);

// The filter graph from the audio input "[1:a]" to "[aout]": each piece cut from the input,
// re-timed or muted, cut or padded to its output length, faded out and in over
// JOIN_FADE_SECONDS at every join, and all joined in order. A muted piece is two parts: the
// sound just after its start fading out, then silence, and the sound just before its end
// fading back in.
std::string audio_graph_text(const std::vector<AudioPiece>& pieces, TempoFilter filter);

// The graph when some pieces are stretched: each stretched piece comes from its own input,
// "[2:a]" for the first one on, already as long as its part; the others are cut from "[1:a]"
// as above; every part runs on by the overlap of its join, and the parts are joined by
// crossfades of JOIN_CROSSFADE_SECONDS (shorter only for parts too short to hold two), so
// the sound never dips at a join and the whole lasts exactly the pieces' output lengths.
std::string stretched_audio_graph_text(const std::vector<AudioPiece>& pieces, TempoFilter filter);

// The encoder run that copies the picture of `video_path` and encodes the graph's sound from
// `audio_path` as AAC into the MP4 `out_path`.
std::vector<std::string> audio_mux_args(const std::string& video_path,
                                        const std::string& audio_path, const std::string& graph,
                                        const std::string& out_path);
// The same with the stretched pieces' sound as further inputs, in order.
std::vector<std::string> audio_mux_args(const std::string& video_path,
                                        const std::string& audio_path, const std::string& graph,
                                        const std::string& out_path,
                                        const std::vector<std::string>& stretched_paths);

}  // namespace brindo
