#include "Sonavel/Services/Summarizer.h"

#include <ctime>
#include <memory>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/JSONNesting.h"
#include "Platform/Foundation/UTF8.h"
#include "Platform/Net/HTTPSession.h"
#include "Platform/Net/URLError.h"
#include "Sonavel/Support/ErrorText.h"
#include "Sonavel/Support/Keychain.h"
#include "Sonavel/Support/Settings.h"
#include "Sonavel/Support/Shell.h"
#include "Sonavel/Support/TextUtil.h"

namespace sonavel {

namespace {

using nlohmann::json;

std::mutex baseMutex;
std::string& baseURL() {
    static std::string url = "https://api.anthropic.com";
    return url;
}

std::string localDateText(Date date) {
    std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%d/%m/%Y %H:%M", &tm);
    return buffer;
}

std::string schemaText() { return Summarizer::schema().dump(); }

// The notes the tool's text holds: the JSON as it is, or inside one Markdown code fence around the
// whole answer. Only that fence goes: the notes' own texts may hold fences (a meeting about code,
// words read out), which are part of the notes.
std::string_view withoutWrappingFence(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n", fence = "```";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return text;
    std::string_view body = text.substr(first, text.find_last_not_of(blanks) - first + 1);
    if (body.size() < 2 * fence.size() || !body.starts_with(fence) || !body.ends_with(fence)) return text;
    body.remove_prefix(fence.size());
    body.remove_suffix(fence.size());
    if (body.starts_with("json")) body.remove_prefix(4);
    return body;
}

}  // namespace

SonavelError Summarizer::fail(const std::string& message) { return SonavelError(10, message); }

const std::vector<std::string>& Summarizer::claudeCandidates() {
    static const std::vector<std::string> candidates = {"~/.local/bin/claude", "/opt/homebrew/bin/claude",
                                                        "/usr/local/bin/claude"};
    return candidates;
}

std::optional<std::string> Summarizer::claudePath() { return Shell::which(claudeCandidates()); }

std::string Summarizer::apiBaseURL() {
    std::lock_guard guard(baseMutex);
    return baseURL();
}

void Summarizer::setAPIBaseURL(const std::string& url) {
    std::lock_guard guard(baseMutex);
    baseURL() = url;
}

const json& Summarizer::schema() {
    static const json value = [] {
        json str = {{"type", "string"}};
        json steps = {{"type", "object"},
                      {"additionalProperties", false},
                      {"required", {"titulo", "responsaveis", "detalhes"}},
                      {"properties", {{"titulo", str}, {"responsaveis", str}, {"detalhes", str}}}};
        json speakers = {{"type", "object"},
                         {"additionalProperties", false},
                         {"required", {"rotulo", "nome"}},
                         {"properties", {{"rotulo", str}, {"nome", {{"type", {"string", "null"}}}}}}};
        return json{{"type", "object"},
                    {"additionalProperties", false},
                    {"required", {"titulo", "notas", "resumo", "decisoes", "proximos_passos", "falantes"}},
                    {"properties",
                     {{"titulo", str},
                      {"notas", str},
                      {"resumo", str},
                      {"decisoes", {{"type", "array"}, {"items", str}}},
                      {"proximos_passos", {{"type", "array"}, {"items", steps}}},
                      {"falantes", {{"type", "array"}, {"items", speakers}}}}}};
    }();
    return value;
}

std::string Summarizer::prompt(const Meeting& meeting, const std::string& owner) {
    Date end = meeting.endedAt.value_or(now());
    // Each time as seconds: a pulled meeting's start and end may lie centuries apart, farther than
    // the clock's own difference holds.
    const double seconds = epochSeconds(end) - epochSeconds(meeting.startedAt);
    long long minutes = static_cast<long long>(seconds / 60);
    std::string block;
    for (const auto& a : meeting.attendees) {
        if (!block.empty()) block += "\n";
        // One line per invitee, whatever the calendar's names hold.
        block += "- " + oneLineName(a.name);
        if (a.email) block += " <" + oneLineName(*a.email) + ">";
    }
    // The title on its one line too: an invite's title may hold line breaks.
    std::string p = "Reunião: " + oneLineName(meeting.title);
    p += "\nQuando: " + localDateText(meeting.startedAt);
    p += " (" + std::to_string(minutes) + " min)\nApp: " + meeting.app.value_or("-");
    p += "\nConvidados:\n" + (block.empty() ? std::string("(sem agenda)") : block);
    p += "\n\nNotas digitadas por " + Settings::shared().firstName() + ":\n" +
         (meeting.notes.empty() ? std::string("(nenhuma)") : meeting.notes);
    p += "\n\nTranscrição (\"" + owner + "\" é quem gravou; o resto vem do áudio da call):\n" +
         meeting.transcriptText(owner);
    return p;
}

std::string Summarizer::system() {
    const std::string n = Settings::shared().ownerName();
    const std::string f = Settings::shared().firstName();
    return "Você organiza as notas de reunião de " + n +
           ". Escreva em português do Brasil, direto, sem floreio. Use só o que está na transcrição e nas notas; "
           "não invente fatos, números, prazos nem responsáveis.\n\nCampo \"notas\" (markdown): as notas que " +
           f +
           " digitou são o esqueleto. Copie cada uma dessas linhas exatamente como está, na mesma ordem, e "
           "acrescente embaixo de cada uma o que a reunião trouxe sobre aquele ponto, em bullets novos. Depois, em "
           "seções com título \"## \", cubra os assuntos importantes que não foram anotados. Se nada foi digitado, "
           "escreva as notas do zero, por assunto.\n\n\"resumo\": 3 a 6 frases. \"decisoes\": só decisões tomadas "
           "de fato. \"proximos_passos\": ações combinadas; em \"responsaveis\" ponha só nomes completos, "
           "exatamente como na lista de convidados (" +
           f + " é \"" + n +
           "\"), separados por vírgula, sem comentários nem parênteses; se ninguém assumiu, deixe vazio. "
           "\"titulo\": título curto e específico da reunião. Nas notas, no resumo e nos próximos passos, chame as "
           "pessoas pelo nome que você indicou em \"falantes\", nunca por \"Falante N\".\n\n\"falantes\": para "
           "cada rótulo \"Falante N\" que aparecer na transcrição, diga quem provavelmente é, escolhendo só entre "
           "os convidados listados, com base no conteúdo (alguém chamado pelo nome, apresentação, assunto). Se não "
           "der para saber, use null. Não repita rótulos que já são nomes.";
}

NotesResult Summarizer::run(const Meeting& meeting, const std::string& owner) {
    std::string p = prompt(meeting, owner);
    if (auto key = Keychain::read(Keychain::apiKeyItem)) return viaAPI(p, *key);
    return viaCLI(p);
}

NotesResult Summarizer::viaAPI(const std::string& promptText, const std::string& key) {
    json body = {{"model", Settings::shared().claudeModel()},
                 {"max_tokens", 16000},
                 {"fallbacks", "default"},
                 {"system", system()},
                 {"output_config", {{"effort", "medium"}, {"format", {{"type", "json_schema"}, {"schema", schema()}}}}},
                 {"messages", json::array({{{"role", "user"}, {"content", promptText}}})}};
    const std::string payload = body.dump(-1, ' ', false, json::error_handler_t::replace);

    // A key holding a line break would smuggle another header.
    if (key.find_first_of("\r\n") != std::string::npos) throw fail("chave da API inválida");
    platform::HTTPRequest request;
    request.method = "POST";
    request.url = apiBaseURL() + "/v1/messages";
    request.headers.set("content-type", "application/json");
    request.headers.set("anthropic-version", "2026-10-21");
    request.headers.set("anthropic-beta", "server-side-fallback-2026-07-01");
    // The key goes only to the API's own origin.
    request.credentialHeaders.set("x-api-key", key);
    request.body = payload;
    // The answer comes whole at the end, after the model has written all of it.
    request.timeout = 600;
    // However slowly it trickles in or however long it grows, the answer ends: the longest notes
    // the model may write take a small part of either bound.
    request.totalTimeLimit = 900;
    request.maxBodyBytes = std::size_t(8) << 20;
    std::string answer;
    platform::HTTPResponse response;
    try {
        platform::HTTPSession session;
        response = session.perform(request, &answer, platform::HTTPSession::noRedirects());
    } catch (const platform::URLError& e) {
        throw std::runtime_error("falha de conexão com a API do Claude: " + connectionFailureText(e));
    }
    const long status = response.statusCode;
    auto prefix = [&] {
        return platform::utf8::repaired(withoutSecret(answer, key).substr(0, 400),
                                        platform::utf8::Replacement::eachByte);
    };
    if (status != 200) throw fail("API do Claude respondeu " + std::to_string(status) + ": " + prefix());
    // Brackets past any answer's depth are refused before they are parsed, which would fill memory.
    // The service writes the model's text into its own JSON as it came: half of an emoji there, as
    // an escape or as bytes, would otherwise lose the whole answer.
    json root = platform::json::nestedTooDeep(answer) ? json(json::value_t::discarded)
                                                      : json::parse(readableJSON(answer), nullptr, false);
    if (root.is_discarded() || !root.is_object()) throw fail("API do Claude respondeu 200: " + prefix());
    const auto stop = root.find("stop_reason");
    const bool stopped = stop != root.end() && stop->is_string();
    if (stopped && *stop == "refusal") throw fail("o Claude recusou o pedido");
    std::string text;
    if (auto it = root.find("content"); it != root.end() && it->is_array()) {
        bool allObjects = true;
        for (const json& block : *it) allObjects = allObjects && block.is_object();
        if (allObjects) {
            for (const json& block : *it) {
                auto type = block.find("type");
                if (type == block.end() || !type->is_string() || *type != "text") continue;
                auto t = block.find("text");
                if (t != block.end() && t->is_string()) text += t->get<std::string>();
            }
        }
    }
    try {
        return NotesResult::decode(text);
    } catch (const NotesDecodingError&) {
        // The notes stopped at the answer's size limit: their JSON is cut, which is not the
        // service answering in another shape.
        if (stopped && *stop == "max_tokens")
            throw fail("a resposta do Claude foi cortada no limite de tamanho");
        throw;
    }
}

NotesResult Summarizer::viaCLI(const std::string& promptText) {
    auto path = claudePath();
    if (!path) throw fail("sem chave da API no Keychain e sem o claude CLI");
    std::vector<std::string> args = {"-p",
                                     "--model",
                                     Settings::shared().claudeModel(),
                                     "--output-format",
                                     "json",
                                     "--json-schema",
                                     schemaText(),
                                     "--system-prompt",
                                     system(),
                                     "--tools",
                                     "",
                                     "--no-session-persistence",
                                     "--setting-sources",
                                     "",
                                     "--strict-mcp-config"};
    Shell::Result r = Shell::run(*path, args, promptText, {}, 900);
    // Notes the tool made from the start of the meeting alone (it stopped reading a long
    // transcript) would be stored as the meeting's notes.
    if (r.status == 0 && r.inputCut)
        throw fail("o claude CLI parou de ler a transcrição antes do fim (" + std::to_string(promptText.size()) +
                   " bytes); as notas não foram feitas");
    if (r.status == 0) {
        // Brackets past any answer's depth are refused before they are parsed, which would fill memory.
        json o = platform::json::nestedTooDeep(r.stdout) ? json(json::value_t::discarded)
                                                         : json::parse(readableJSON(r.stdout), nullptr, false);
        if (!o.is_discarded() && o.is_object()) {
            // The tool may end well while saying that the model's request failed (no credit, a
            // session signed out, the service overloaded): its "result" then holds why, told
            // below rather than taken for notes in another shape.
            const auto flag = o.find("is_error");
            const bool toolFailed = flag != o.end() && flag->is_boolean() && flag->get<bool>();
            try {
                // Read in place: writing the value out again would recurse once per level of nesting.
                if (auto it = o.find("structured_output"); it != o.end()) return NotesResult::decodeValue(*it);
                std::string text;
                if (auto it = o.find("result"); it != o.end() && it->is_string()) text = it->get<std::string>();
                return NotesResult::decode(withoutWrappingFence(text));
            } catch (const NotesDecodingError&) {
                if (!toolFailed) throw;
            }
        }
    }
    // The first 300 characters of each.
    const std::string err = r.stderr.substr(0, platform::utf8::prefixLength(r.stderr, 300));
    const std::string out = r.stdout.substr(0, platform::utf8::prefixLength(r.stdout, 300));
    throw fail("claude CLI falhou (" + std::to_string(r.status) + "): " + err + " " + out);
}

}  // namespace sonavel
