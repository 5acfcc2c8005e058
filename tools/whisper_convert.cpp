// Converts a public Whisper checkpoint into a model folder of three bundles
// (MelSpectrogram.mlmodelc, AudioEncoder.mlmodelc, TextDecoder.mlmodelc) that the speech
// package loads.
//
//   whisper_convert <checkpoint folder | hub repository id> <output folder> [--name <model name>]
//
// The checkpoint is in the usual hub layout: config.json, generation_config.json (its
// alignment heads drive word timings) and model.safetensors, or its shards with their index. A
// repository id such as openai/whisper-base is fetched with the project's hub client first, and
// only the files its revision lists are read from the download folder. The model folder is
// <output folder>/<model name>, by default the name the speech catalogue uses
// (openai/whisper-base -> openai_whisper-base). The checkpoint's tokenizer.json and
// tokenizer_config.json are checked and copied beside the bundles, so the folder loads with no
// network.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/ML/Runtime/Bundle/ModelBundle.h"
#include "TessarCore/AutoTokenizerWrapper.h"
#include "TessarCore/HubApiWrapper.h"
#include "tools/bundles/WhisperCheckpoint.h"

#if __has_include("TessarCore/External/Hub/HubApi.h")
#include "TessarCore/External/Hub/HubApi.h"
#define SONAVEL_HAVE_HUB 1
#endif

namespace fs = std::filesystem;

namespace {

int usage() {
    std::fprintf(stderr, "usage: whisper_convert <checkpoint folder | hub repository id> <output folder> [--name <model name>]\n");
    return 2;
}

// The catalogue's folder name for a repository id or a checkpoint folder name.
std::string modelName(const std::string& source) {
    static const std::map<std::string, std::string> renamed = {
        {"openai/whisper-large-v3-turbo", "openai_whisper-large-v3-v20240930_turbo"},
        {"whisper-large-v3-turbo", "openai_whisper-large-v3-v20240930_turbo"},
    };
    if (auto it = renamed.find(source); it != renamed.end()) return it->second;
    std::string name = source;
    if (name.find('/') != std::string::npos) {
        for (char& c : name)
            if (c == '/') c = '_';
        return name;
    }
    return name.rfind("whisper-", 0) == 0 ? "openai_" + name : name;
}

const char* const tokenizerFiles[] = {"tokenizer.json", "tokenizer_config.json"};

// The checkpoint's tokenizer must load: a broken file is refused here, not when the model is first used.
void checkTokenizer(const fs::path& checkpoint, const std::optional<std::set<std::string>>& revisionFiles) {
    for (const char* file : tokenizerFiles) {
        if (!fs::is_regular_file(checkpoint / file) || (revisionFiles && revisionFiles->count(file) == 0)) {
            throw std::runtime_error("the checkpoint has no " + std::string(file) +
                                     "; without it the model folder would need the network to load");
        }
    }
    const tessar::HubApiWrapper hub(checkpoint);
    (void)tessar::AutoTokenizerWrapper::fromModelFolder(checkpoint, hub, true);
}

// Beside the bundles, where the speech package looks for a tokenizer before it asks the hub.
void copyTokenizer(const fs::path& checkpoint, const fs::path& target) {
    for (const char* file : tokenizerFiles) {
        const fs::path partial = target / (std::string(".") + file + ".partial");
        fs::copy_file(checkpoint / file, partial, fs::copy_options::overwrite_existing);
        fs::rename(partial, target / file);
    }
}

bool looksLikeRepoId(const std::string& s) {
    const auto slash = s.find('/');
    return slash != std::string::npos && slash > 0 && slash + 1 < s.size() && s.find('/', slash + 1) == std::string::npos &&
           s.find("..") == std::string::npos && s[0] != '.';
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) return usage();
    const std::string source = argv[1];
    const fs::path output = argv[2];
    std::string name;
    if (argc == 5) {
        if (std::string(argv[3]) != "--name") return usage();
        name = argv[4];
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
            std::fprintf(stderr, "whisper_convert: the model name must be a plain folder name\n");
            return 2;
        }
    }
    try {
        fs::path checkpoint = source;
        std::optional<std::set<std::string>> revisionFiles;
        if (fs::is_directory(checkpoint)) {
            if (name.empty()) name = modelName(fs::absolute(checkpoint).lexically_normal().filename().string());
        } else if (looksLikeRepoId(source)) {
#ifdef SONAVEL_HAVE_HUB
            tessar::HubApi hub(output / ".checkpoints");
            std::fprintf(stderr, "Fetching %s from %s ...\n", source.c_str(), hub.endpoint.c_str());
            const tessar::HubApi::Repo repo{source, tessar::HubApi::RepoType::models};
            const std::vector<std::string> globs = {"config.json", "generation_config.json", "model.safetensors",
                                                    "model.safetensors.index.json", "model-*.safetensors",
                                                    "tokenizer.json", "tokenizer_config.json"};
            // The cache folder also holds what earlier revisions left there (the single weights file
            // a sharded one replaced, or the other way round): only what this revision lists is read.
            const std::vector<std::string> listed = hub.getFilenames(repo, "main", globs);
            checkpoint = hub.snapshotOfListing(repo, "main", globs, listed);
            revisionFiles.emplace(listed.begin(), listed.end());
#else
            std::fprintf(stderr, "whisper_convert: this build has no hub client; download %s and pass its folder\n", source.c_str());
            return 1;
#endif
            if (name.empty()) name = modelName(source);
        } else {
            std::fprintf(stderr, "whisper_convert: %s is neither a folder nor a repository id\n", source.c_str());
            return 2;
        }
        const fs::path target = output / name;
        checkTokenizer(checkpoint, revisionFiles);
        const auto dims = platform::runtime::convertWhisperCheckpoint(checkpoint, target, revisionFiles);
        copyTokenizer(checkpoint, target);
        std::printf("%s: %lld mels, width %lld, %lld encoder and %lld decoder layers, %lld tokens, %zu alignment heads\n",
                    target.string().c_str(), (long long)dims.n_mels, (long long)dims.n_audio_state, (long long)dims.n_audio_layer,
                    (long long)dims.n_text_layer, (long long)dims.n_vocab, dims.alignment_heads.size());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "whisper_convert: %s\n", e.what());
        return 1;
    }
}
