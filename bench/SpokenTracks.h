/*
 * Turns a fixed list of sentences into audio test data: the shell runs the synthesiser and a
 * converter for each sentence, and the resulting raw file is read back into memory. The result
 * holds one vector per sentence, in list order, and the intermediate files stay in the caller's
 * folder. The clock, load and token helpers stand apart from that path, and no function keeps
 * state between calls.
 */
#pragma once

// What the speech benchmarks share: the process's clocks and speech-like audio spoken by
// espeak-ng (sentences of a planning meeting in Portuguese) as 16 kHz mono samples.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <stdlib.h>

namespace sonavel::bench {

// Sums the time of all threads in the process, so the difference between two readings can exceed
// the wall time when work runs in parallel.
inline double processCpu() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A real load is not negative, so -1 marks a failed reading.
inline double loadAverage() {
    double l[1] = {0};
    return getloadavg(l, 1) == 1 ? l[0] : -1.0;
}

// The sample count comes from the file's size: 64,000 bytes give 16,000 floats, one second at 16
// kHz. A missing file throws from file_size.
inline std::vector<float> readRaw(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<float> v(std::filesystem::file_size(file) / sizeof(float));
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
    return v;
}

// Position in this list sets both the file's number and the place in speak's result. Each text is
// put inside double quotes in a shell command, so new ones must avoid characters the shell
// interprets there.
inline const char* const kSentences[] = {
    "Bom dia a todos, vamos começar a reunião de planejamento do trimestre.",
    "O primeiro ponto da pauta é o andamento do projeto de integração com os clientes.",
    "Na semana passada terminamos a migração do banco de dados sem nenhuma interrupção.",
    "Ainda faltam os testes de carga e a revisão da documentação técnica.",
    "Eu acho que podemos entregar a primeira versão até o fim do mês.",
    "Precisamos confirmar o orçamento com o financeiro antes de contratar mais pessoas.",
    "A equipe de suporte pediu um relatório semanal com os chamados abertos.",
    "Alguém pode ficar responsável por acompanhar os indicadores de desempenho?",
    "Eu posso cuidar disso, mas preciso de acesso ao painel de métricas.",
    "Combinado, vou pedir a liberação ainda hoje e te aviso por mensagem.",
    "O segundo ponto é a mudança no processo de revisão de código.",
    "Sugiro que cada alteração tenha pelo menos duas aprovações antes de entrar.",
    "Isso pode atrasar as entregas, principalmente nas sextas feiras.",
    "Vamos testar por duas semanas e depois avaliamos o resultado juntos.",
    "Sobre o evento de lançamento, a data provável é o dia vinte e três.",
    "A agência de comunicação mandou três propostas de campanha para avaliarmos.",
    "Gostei mais da segunda proposta, ela conversa melhor com o nosso público.",
    "Então fica decidido: seguimos com a segunda e pedimos ajustes no texto.",
    "Antes de encerrar, alguém tem mais algum assunto para trazer hoje?",
    "Só lembrar que a próxima reunião será na quinta feira às dez horas.",
};

// Speech of one voice: every sentence spoken once, as 16 kHz mono samples (files in `dir`).
inline std::vector<std::vector<float>> speak(const std::filesystem::path& dir, const std::string& voice, int pitch) {
    std::vector<std::vector<float>> out;
    int i = 0;
    for (const char* sentence : kSentences) {
        // Voice "pt" at pitch 50 gives pt50-0, pt50-1 and so on, so repeating a voice and pitch in
        // the same folder reuses the same file names.
        const std::string stem = voice + std::to_string(pitch) + "-" + std::to_string(i++);
        const std::filesystem::path wav = dir / (stem + ".wav"), raw = dir / (stem + ".f32");
        // The output format has to match readRaw, which expects headerless 32-bit floats; the rate
        // and single channel are not recorded in the file.
        const std::string cmd = "espeak-ng -v " + voice + " -p " + std::to_string(pitch) + " -s 165 -w '" + wav.string() + "' \"" +
                                sentence + "\" && sox '" + wav.string() + "' -r 16000 -c 1 -e floating-point -b 32 -t raw '" +
                                raw.string() + "'";
        // Because && joins the two programs, a failure of either gives a nonzero status and stops
        // here before the raw file is read.
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("espeak-ng or sox failed: " + cmd);
        out.push_back(readRaw(raw));
    }
    return out;
}

// About 100 distinct text tokens: ordinary pieces of the multilingual vocabulary.
inline std::vector<int64_t> hundredTokens() {
    // The ids run from 1000 in steps of 37 up to 1000 + 37 * 95 = 4515, so none repeats.
    std::vector<int64_t> t;
    for (int64_t i = 0; i < 96; ++i) t.push_back(1000 + 37 * i);
    return t;
}

}  // namespace sonavel::bench
