#include "Sonavel/Support/ErrorText.h"

#include <new>

#include <nlohmann/json.hpp>

#include "Platform/Audio/AudioFileError.h"
#include "Platform/Net/URLError.h"
#include "TessarCore/External/Hub/HubErrors.h"

namespace sonavel {

namespace {

std::string hubFailure(const tessar::Hub::HubClientError& error) {
    using Case = tessar::Hub::HubClientError::Case;
    switch (error.errorCase()) {
        case Case::authorizationRequired:
            return "o servidor de modelos recusou o acesso (confira o token em HF_TOKEN)";
        case Case::httpStatusCode:
            return "o servidor de modelos respondeu com o código " +
                   (error.statusCode() ? std::to_string(*error.statusCode()) : std::string("?"));
        case Case::jsonSerialization:
        case Case::parseError:
        case Case::parse:
            return "o servidor de modelos respondeu num formato inesperado";
        case Case::networkError:
            return "sem conexão com o servidor de modelos";
        case Case::fileNotFound:
        case Case::resourceNotFound:
            return "o servidor de modelos não tem " + (error.detail().empty() ? std::string("o modelo") : error.detail());
        case Case::configurationMissing:
            return "falta o arquivo de configuração " + error.detail() + " no modelo";
        case Case::downloadError:
            // A hub request that found no way to the server carries the transport's description.
            for (const auto code : {platform::URLError::Code::notConnectedToInternet,
                                    platform::URLError::Code::cannotFindHost,
                                    platform::URLError::Code::cannotConnectToHost,
                                    platform::URLError::Code::networkConnectionLost,
                                    platform::URLError::Code::timedOut}) {
                if (error.detail() == platform::URLError::describe(code)) return "sem conexão com o servidor de modelos";
            }
            break;
        case Case::fileSystemError:
        case Case::unexpectedError:
            break;
    }
    return "o download do modelo falhou";
}

// A file given on the command line or a track of a meeting, told in the user's words.
std::string audioFailure(const platform::AudioFileError& error) {
    using Reason = platform::AudioFileError::Reason;
    const std::string file = error.path().string();
    switch (error.reason()) {
        case Reason::missing: return "o arquivo de áudio " + file + " não existe";
        case Reason::folder: return file + " é uma pasta, não um arquivo de áudio";
        case Reason::notRegular: return file + " não é um arquivo comum (é um pipe ou um dispositivo)";
        case Reason::empty: return "o arquivo de áudio " + file + " está vazio";
        case Reason::noPermission: return "sem permissão para ler o arquivo de áudio " + file;
        case Reason::notAudio: return "não reconheci " + file + " como um arquivo de áudio";
        case Reason::damaged: return "o arquivo de áudio " + file + " está danificado ou incompleto";
        case Reason::other: break;
    }
    return error.what();
}

}  // namespace

std::string describeFailure(const std::exception& error) {
    if (dynamic_cast<const nlohmann::json::exception*>(&error))
        return "uma resposta recebida não veio no formato esperado";
    if (const auto* hub = dynamic_cast<const tessar::Hub::HubClientError*>(&error)) return hubFailure(*hub);
    if (dynamic_cast<const std::bad_alloc*>(&error)) return "faltou memória";
    if (const auto* audio = dynamic_cast<const platform::AudioFileError*>(&error); audio && !audio->path().empty())
        return audioFailure(*audio);
    return error.what();
}

}  // namespace sonavel
