// Writes the four speaker bundles (segmenter, filter-bank preprocessor, embedder, PLDA
// projector) with seeded random weights into the catalogue's folders below <folder>.
//
//   speaker_random_bundles <folder> [full] [key=value ...]
//
// "full" starts from the full layer sizes instead of the tiny test ones. Keys: seed,
// segmenter_variant, embedder_variant, sinc_filters, conv_channels, lstm_hidden, lstm_layers,
// linear_width, channels, blocks (all four stages).
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include "Platform/ML/Runtime/Bundle/SpeakerBundles.h"
#include "tools/bundles/RandomBundles.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: speaker_random_bundles <folder> [full] [key=value ...]\n");
        return 2;
    }
    auto dims = platform::runtime::tinySpeakerDims();
    uint64_t seed = 1;
    try {
        for (int i = 2; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "full") {
                dims = platform::runtime::SpeakerDims{};
                continue;
            }
            const auto eq = arg.find('=');
            if (eq == std::string::npos) throw std::invalid_argument("expected key=value: " + arg);
            const std::string key = arg.substr(0, eq), value = arg.substr(eq + 1);
            if (key == "segmenter_variant")
                dims.segmenterVariant = value;
            else if (key == "embedder_variant")
                dims.embedderVariant = value;
            else {
                const long long v = std::stoll(value);
                if (key == "seed")
                    seed = static_cast<uint64_t>(v);
                else if (key == "sinc_filters")
                    dims.segmenter.sinc_filters = v;
                else if (key == "conv_channels")
                    dims.segmenter.conv_channels = v;
                else if (key == "lstm_hidden")
                    dims.segmenter.lstm_hidden = v;
                else if (key == "lstm_layers")
                    dims.segmenter.lstm_layers = v;
                else if (key == "linear_width")
                    dims.segmenter.linear_width = v;
                else if (key == "channels")
                    dims.embedder.channels = v;
                else if (key == "blocks")
                    dims.embedder.blocks1 = dims.embedder.blocks2 = dims.embedder.blocks3 =
                        dims.embedder.blocks4 = v;
                else
                    throw std::invalid_argument("unknown key " + key);
            }
        }
        platform::runtime::writeRandomSpeakerBundles(argv[1], dims, seed);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "speaker_random_bundles: %s\n", e.what());
        return 1;
    }
}
