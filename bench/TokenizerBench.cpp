// Whisper tokenizer figures: build time from the two files, the load through the application's route
// (the model folder's files, in a fresh process each time), encode throughput on mixed Portuguese
// text, and decode time of 224 ids (the decoding loop decodes on every token).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "TessarCore/AutoTokenizerWrapper.h"
#include "TessarCore/External/Hub/ConfigJSON.h"
#include "TessarCore/HubApiWrapper.h"
#include "TessarCore/External/Tokenizers/PreTrainedTokenizer.h"

namespace {

using Clock = std::chrono::steady_clock;

// A file that can't be opened yields an empty string instead of an error, which is what main tests
// to report missing data.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// A variable that is set but empty counts as unset, so the source tree's folder is used then.
std::filesystem::path dataDir() {
    if (const char* env = std::getenv("SONAVEL_TEST_DATA"); env && *env) return env;
    return std::filesystem::path(SONAVEL_SOURCE_DIR) / "tests" / "data";
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Accents, digits, currency and an emoji give the encoder varied input. Every entry ends in a
// space or newline, so joined paragraphs don't fuse words. Main cycles through them with % 8,
// which must follow any change in their number.
const char* const kParagraphs[] = {
    "Bom dia a todos, vamos começar a reunião de planejamento do terceiro trimestre. ",
    "A apresentação das metas ficou para quinta-feira, às 14h30, com a participação da diretoria. ",
    "Precisamos de uma solução para a integração com o sistema de cobrança até o dia 15/09. ",
    "O João comentou que a migração do banco de dados está 80% concluída, mas há riscos. ",
    "Ação: a Maria vai revisar a documentação e enviar o relatório por e-mail ainda hoje. ",
    "Não esqueçam: a votação sobre o orçamento de R$ 1.250.000,00 acontece amanhã! ",
    "Alguém tem dúvidas? Então, próximos passos: validar com o cliente e ajustar o cronograma. ",
    "Obrigado pela atenção 🙂 — até a próxima semana.\n",
};

// User plus system time of this process over all its threads; child processes are not included, so
// a load run in a child has to report its own figure.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Child mode: one load from the folder, as the speech package does it; prints wall and CPU seconds.
int loadOnce(const std::filesystem::path& folder) {
    const double cpu0 = cpuSeconds();
    const auto start = Clock::now();
    const tessar::HubApiWrapper hub(folder);
    const tessar::TokenizerWrapper tokenizer = tessar::AutoTokenizerWrapper::fromModelFolder(folder, hub, true);
    const double wall = seconds(Clock::now() - start);
    // The parent parses this line with a matching fscanf format, so the three fields and their
    // order must change together in both places. The wall time is already fixed by now, so the
    // short encode, which shows the loaded tokenizer can be used, doesn't count in it.
    std::printf("%.4f %.4f %zu\n", wall, cpuSeconds() - cpu0, tokenizer.encode("bom dia").size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Handled before anything else, since a child that went on into the benchmark would start
    // children of its own.
    if (argc == 3 && std::string(argv[1]) == "--load-once") return loadOnce(argv[2]);
    const std::filesystem::path dir = dataDir() / "whisper-multilingual-tokenizer";
    const std::string configText = readFile(dir / "tokenizer_config.json");
    const std::string dataText = readFile(dir / "tokenizer.json");
    if (dataText.empty()) {
        std::fprintf(stderr, "tokenizer files not found in %s\n", dir.c_str());
        return 1;
    }

    // The application's route, cold: a fresh process per load (the files stay in the page cache).
    std::vector<double> walls, cpus;
    for (int run = 0; run < 7; ++run) {
        // The path names this process by number because /proc/self would be resolved in the
        // process that popen starts, which is the shell. The single quotes keep a folder with
        // spaces as one argument.
        const std::string command = "/proc/" + std::to_string(getpid()) + "/exe --load-once '" + dir.string() + "'";
        FILE* child = popen(command.c_str(), "r");
        double wall = 0, cpu = 0;
        size_t n = 0;
        // A child that fails before printing leaves fewer than three values to read, so this one
        // test covers both a failed start and a failed load.
        if (!child || std::fscanf(child, "%lf %lf %zu", &wall, &cpu, &n) != 3) {
            std::fprintf(stderr, "the load in a fresh process failed\n");
            if (child) pclose(child);
            return 1;
        }
        pclose(child);
        walls.push_back(wall);
        cpus.push_back(cpu);
    }
    // Walls and CPU times are sorted separately, so the same index in both need not be the same
    // run. Afterwards the front is the best and index 7 / 2 = 3 is the median.
    std::sort(walls.begin(), walls.end());
    std::sort(cpus.begin(), cpus.end());

    // Build: parse both files and construct, best of a few runs.
    double buildBest = 1e9;
    std::unique_ptr<tessar::PreTrainedTokenizer> tokenizer;
    // Both texts are already in memory, so file reading is not counted. The tokenizer of the last
    // run outlives the loop and serves all the encode and decode measurements below.
    for (int run = 0; run < 5; ++run) {
        const auto start = Clock::now();
        const tessar::Config config = tessar::configFromJSONText(configText);
        const tessar::Config data = tessar::configFromJSONText(dataText);
        tokenizer = std::make_unique<tessar::PreTrainedTokenizer>(config, data, true);
        buildBest = std::min(buildBest, seconds(Clock::now() - start));
    }

    std::string text;
    // Whole rounds of paragraphs are added, so the text ends slightly above two million bytes;
    // size counts UTF-8 bytes, not characters.
    while (text.size() < 2'000'000) {
        for (const char* p : kParagraphs) text += p;
    }
    // A fresh tokenizer on text it has never seen: every distinct word is merged once here.
    std::string varied;
    // The changing numbers keep new words coming throughout the text: i = 2 adds "item 15838
    // código-2; " after the third paragraph.
    for (int i = 0; varied.size() < 1'000'000; ++i) {
        varied += kParagraphs[i % 8];
        varied += "item " + std::to_string(i * 7919) + " código-" + std::to_string(i) + "; ";
    }
    const auto coldStart = Clock::now();
    // This has to stay the first encode on this tokenizer. After the repeated text below, the
    // paragraphs' words would no longer be new to it and the first-pass figure would look too
    // fast.
    const size_t variedTokens = tokenizer->encode(varied, false).size();
    const double cold = seconds(Clock::now() - coldStart);

    double encodeBest = 1e9;
    size_t tokenCount = 0;
    // The best of three runs lessens the effect of other load on the machine. The text repeats the
    // same eight paragraphs, so this figure describes words already met, unlike the first pass.
    for (int run = 0; run < 3; ++run) {
        const auto start = Clock::now();
        tokenCount = tokenizer->encode(text, false).size();
        encodeBest = std::min(encodeBest, seconds(Clock::now() - start));
    }

    // 224 ids of real text, with the special prefix and timestamps the decoder loop sees.
    std::vector<int64_t> ids = {50258, 50267, 50359, 50364};
    const std::vector<int64_t> body = tokenizer->encode(text.substr(0, 4000), false);
    // Stops at 223 to leave room for the closing id: 4 prefix ids + 219 from the text + 1 = 224.
    // The second condition guards against a body too short to fill them.
    for (size_t i = 0; ids.size() < 223 && i < body.size(); ++i) ids.push_back(body[i]);
    ids.push_back(50614);
    const int decodeRuns = 2000;
    size_t sink = 0;
    const auto decodeStart = Clock::now();
    // The flag alternates, so the average covers 1,000 decodes with each setting. Adding up the
    // sizes and printing the sum keeps the results in use, so the calls can't be dropped as dead
    // work.
    for (int run = 0; run < decodeRuns; ++run) sink += tokenizer->decode(ids, run % 2 == 0).size();
    const double decodeMicros = seconds(Clock::now() - decodeStart) / decodeRuns * 1e6;

    std::printf("load_from_model_folder_fresh_process_s best %.4f median %.4f, cpu best %.4f median %.4f (target < 0.25)\n",
                walls.front(), walls[walls.size() / 2], cpus.front(), cpus[cpus.size() / 2]);
    std::printf("build_whisper_tokenizer_s %.4f (warm process)\n", buildBest);
    // A megabyte is 1e6 bytes here, so 2,000,000 bytes in 0.25 s would print as 8.00.
    std::printf("encode_MB_per_s %.2f (target >= 5; %zu bytes, %zu tokens)\n",
                static_cast<double>(text.size()) / 1e6 / encodeBest, text.size(), tokenCount);
    std::printf("encode_first_pass_MB_per_s %.2f (%zu bytes with fresh numbers, %zu tokens)\n",
                static_cast<double>(varied.size()) / 1e6 / cold, varied.size(), variedTokens);
    std::printf("decode_224_ids_us %.2f (target < 20; %zu ids, checksum %zu)\n", decodeMicros, ids.size(),
                sink);
    // Targets are only printed for comparison: a run slower than them still returns 0, and the
    // explicit failure codes are for missing tokenizer data or a failed child.
    return 0;
}
