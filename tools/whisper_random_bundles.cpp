// Writes MelSpectrogram, AudioEncoder and TextDecoder bundles with seeded random weights, for
// tests and benchmarks that need a model folder without downloading one.
//
//   whisper_random_bundles <folder> [key=value ...]
//
// Keys: seed, n_mels, n_vocab, width (encoder and decoder), heads, encoder_layers,
// decoder_layers, ffn, n_audio_ctx, n_text_ctx, kv_cache_length, alignment_heads (as
// layer:head,layer:head; "none" for no alignment output). Defaults are the small test sizes.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>

#include "Platform/ML/Runtime/Bundle/ModelBundle.h"
#include "tools/bundles/RandomBundles.h"

// Starts from the tiny dimensions and applies the arguments from left to right, so a later key
// overrides an earlier one. Bundles are written only after every argument has parsed; a bad one
// throws and ends with status 1, while a missing folder gives 2.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: whisper_random_bundles <folder> [key=value ...]\n");
        return 2;
    }
    auto dims = platform::runtime::tinyWhisperDims();
    uint64_t seed = 1;
    try {
        for (int i = 2; i < argc; ++i) {
            const std::string arg = argv[i];
            // Splits at the first '=', so any further '=' stays in the value.
            const auto eq = arg.find('=');
            if (eq == std::string::npos) throw std::invalid_argument("expected key=value: " + arg);
            const std::string key = arg.substr(0, eq), value = arg.substr(eq + 1);
            if (key == "alignment_heads") {
                // The list replaces the default heads instead of adding to them; "none" or an
                // empty value leaves it empty.
                dims.alignment_heads.clear();
                if (value == "none") continue;
                std::stringstream list(value);
                std::string pair;
                while (std::getline(list, pair, ',')) {
                    const auto colon = pair.find(':');
                    if (colon == std::string::npos) throw std::invalid_argument("alignment heads are layer:head pairs");
                    // "0:1,1:3" becomes the pairs (0, 1) and (1, 3). Neither number is checked
                    // against the layer or head counts here.
                    dims.alignment_heads.emplace_back(std::stoll(pair.substr(0, colon)), std::stoll(pair.substr(colon + 1)));
                }
                continue;
            }
            // The remaining keys take integers; stoll throws if the value doesn't start with one
            // or doesn't fit.
            const long long v = std::stoll(value);
            // Order matters for the text sizes: n_text_ctx also sets kv_cache_length, so a
            // different cache length must come after it.
            if (key == "seed") seed = static_cast<uint64_t>(v);
            else if (key == "n_mels") dims.n_mels = v;
            else if (key == "n_vocab") dims.n_vocab = v;
            else if (key == "width") dims.n_audio_state = dims.n_text_state = v;
            else if (key == "heads") dims.n_audio_head = dims.n_text_head = v;
            else if (key == "encoder_layers") dims.n_audio_layer = v;
            else if (key == "decoder_layers") dims.n_text_layer = v;
            else if (key == "ffn") dims.n_audio_ffn = dims.n_text_ffn = v;
            else if (key == "n_audio_ctx") {
                dims.n_audio_ctx = v;
                // The sample count must follow the audio context: 1500 positions give 480000
                // samples.
                dims.n_samples = v * 320;
            } else if (key == "n_text_ctx") dims.n_text_ctx = dims.kv_cache_length = v;
            else if (key == "kv_cache_length") dims.kv_cache_length = v;
            else throw std::invalid_argument("unknown key " + key);
        }
        platform::runtime::writeRandomWhisperBundles(argv[1], dims, seed);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "whisper_random_bundles: %s\n", e.what());
        return 1;
    }
}
