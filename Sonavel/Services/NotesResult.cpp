/*
 * Converts the notes model's JSON answer to a NotesResult and back. decode() parses the text and
 * hands the value to decodeValue(), which reads field by field through the small helpers below and
 * throws at the first one out of shape, so a caller gets complete notes or none. encode() writes
 * the same keys that decodeValue() reads.
 */
#include "Sonavel/Services/NotesResult.h"
#include "Sonavel/Support/TextUtil.h"

#include <nlohmann/json.hpp>

#include "Platform/Foundation/JSONNesting.h"

namespace sonavel {

namespace {

using nlohmann::json;

// The reference points into `object` and is good only as long as that value lives. Callers check
// that it is an object first; otherwise the error would blame a missing key.
const json& member(const json& object, const char* key, const char* where) {
    auto it = object.find(key);
    if (it == object.end()) throw NotesDecodingError(std::string("chave \"") + key + "\" ausente em " + where);
    return *it;
}

std::string text(const json& object, const char* key, const char* where) {
    const json& v = member(object, key, where);
    // Checked before get(), which would throw the JSON library's own exception, and callers catch
    // NotesDecodingError. An empty string passes.
    if (!v.is_string()) throw NotesDecodingError(std::string("\"") + key + "\" não é texto em " + where);
    return v.get<std::string>();
}

const json& array(const json& object, const char* key) {
    const json& v = member(object, key, "notas");
    if (!v.is_array()) throw NotesDecodingError(std::string("\"") + key + "\" não é uma lista");
    return v;
}

}  // namespace

NotesResult NotesResult::decode(std::string_view jsonText) {
    // Brackets past any answer's depth are refused before they are parsed, which would fill memory.
    if (platform::json::nestedTooDeep(jsonText)) throw NotesDecodingError("as notas não são JSON válido");
    // With exceptions off, broken text such as an answer cut midway gives a discarded value
    // instead of a throw.
    json root = json::parse(readableJSON(jsonText), nullptr, false);
    if (root.is_discarded()) throw NotesDecodingError("as notas não são JSON válido");
    return decodeValue(root);
}

NotesResult NotesResult::decodeValue(const json& root) {
    if (!root.is_object()) throw NotesDecodingError("as notas não são um objeto JSON");
    NotesResult r;
    r.titulo = text(root, "titulo", "notas");
    r.notas = text(root, "notas", "notas");
    r.resumo = text(root, "resumo", "notas");
    // An empty list is accepted, a missing or null one is not.
    for (const json& d : array(root, "decisoes")) {
        if (!d.is_string()) throw NotesDecodingError("item de \"decisoes\" não é texto");
        r.decisoes.push_back(d.get<std::string>());
    }
    for (const json& s : array(root, "proximos_passos")) {
        if (!s.is_object()) throw NotesDecodingError("item de \"proximos_passos\" não é um objeto");
        r.proximos_passos.push_back(
            {text(s, "titulo", "proximos_passos"), text(s, "responsaveis", "proximos_passos"),
             text(s, "detalhes", "proximos_passos")});
    }
    for (const json& f : array(root, "falantes")) {
        if (!f.is_object()) throw NotesDecodingError("item de \"falantes\" não é um objeto");
        Speaker speaker{text(f, "rotulo", "falantes"), std::nullopt};
        // Absent and null both leave the name unset: the speaker is kept, still unidentified.
        if (auto it = f.find("nome"); it != f.end() && !it->is_null()) {
            if (!it->is_string()) throw NotesDecodingError("\"nome\" não é texto em falantes");
            speaker.nome = it->get<std::string>();
        }
        r.falantes.push_back(std::move(speaker));
    }
    return r;
}

std::string NotesResult::encode() const {
    // Made an array from the start: a default json value is null, which decodeValue() would refuse
    // when there are no steps.
    json steps = json::array();
    for (const auto& s : proximos_passos) {
        steps.push_back({{"titulo", s.titulo}, {"responsaveis", s.responsaveis}, {"detalhes", s.detalhes}});
    }
    json speakers = json::array();
    for (const auto& f : falantes) {
        json o = {{"rotulo", f.rotulo}};
        // Without a name the key is left out, as in {"rotulo":"Falante 2"}, which decodeValue()
        // reads back as unset.
        if (f.nome) o["nome"] = *f.nome;
        speakers.push_back(std::move(o));
    }
    json root = {{"titulo", titulo},     {"notas", notas},           {"resumo", resumo},
                 {"decisoes", decisoes}, {"proximos_passos", steps}, {"falantes", speakers}};
    // Bytes that are not UTF-8 become the replacement character; by default dump() would throw on
    // them.
    return root.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace sonavel
