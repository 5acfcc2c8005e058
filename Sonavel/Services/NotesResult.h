#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sonavel {

// An answer of the notes model that does not have the notes' shape.
class NotesDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The structured notes of one meeting, as the notes model answers them.
struct NotesResult {
    struct Step {
        std::string titulo;
        std::string responsaveis;
        std::string detalhes;
        bool operator==(const Step&) const = default;
    };
    struct Speaker {
        std::string rotulo;
        std::optional<std::string> nome;
        bool operator==(const Speaker&) const = default;
    };

    std::string titulo;
    std::string notas;
    std::string resumo;
    std::vector<std::string> decisoes;
    std::vector<Step> proximos_passos;
    std::vector<Speaker> falantes;

    bool operator==(const NotesResult&) const = default;

    // Every key required with its type, except "nome", which may be null or absent; unknown keys
    // are ignored. Throws NotesDecodingError.
    static NotesResult decode(std::string_view json);
    // The same, from a value already parsed; it is read as it stands, never written out again.
    static NotesResult decodeValue(const nlohmann::json& root);
    std::string encode() const;
};

}  // namespace sonavel
