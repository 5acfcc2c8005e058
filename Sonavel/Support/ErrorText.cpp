#include "Sonavel/Support/ErrorText.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/Audio/AudioFileError.h"
#include "Platform/Net/URLError.h"
#include "Sonavel/Support/Paths.h"
#include "TessarCore/External/Hub/Downloader.h"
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

bool diskFull(const std::error_code& code) {
    return code.category() == std::generic_category() && isDiskFull(code.value());
}

// The first answer `match` gives for the error or a cause nested inside it: a library's own error
// carries its cause nested.
template <class Match>
std::optional<std::filesystem::path> inErrorOrCause(const std::exception& error, const Match& match, int depth = 0) {
    if (auto found = match(error)) return found;
    const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
    if (!nested || !nested->nested_ptr() || depth > 8) return std::nullopt;
    try {
        nested->rethrow_nested();
    } catch (const std::exception& cause) {
        return inErrorOrCause(cause, match, depth + 1);
    } catch (...) {
    }
    return std::nullopt;
}

// A write that found no room: the file it was writing, when the error names one.
std::optional<std::filesystem::path> fileOfFullDisk(const std::exception& error) {
    return inErrorOrCause(error, [](const std::exception& e) -> std::optional<std::filesystem::path> {
        if (const auto* fsError = dynamic_cast<const std::filesystem::filesystem_error*>(&e); fsError && diskFull(fsError->code()))
            return fsError->path1();
        if (const auto* system = dynamic_cast<const std::system_error*>(&e); system && diskFull(system->code()))
            return std::filesystem::path();
        return std::nullopt;
    });
}

// A file or folder that could not be made or written for want of permission, or on a disk
// mounted read-only: the one at fault, which may be a folder above it.
std::optional<std::string> refusedAccess(const std::exception& error) {
    const auto* fsError = dynamic_cast<const std::filesystem::filesystem_error*>(&error);
    if (!fsError || fsError->path1().empty() || fsError->code().category() != std::generic_category())
        return std::nullopt;
    const int code = fsError->code().value();
    if (code != EACCES && code != EPERM && code != EROFS && code != ENOTDIR) return std::nullopt;
    const bool folder = std::string_view(fsError->what()).find("director") != std::string_view::npos;
    if (auto problem = Paths::whyNotWritable(fsError->path1(), folder)) return problem;
    if (code == ENOTDIR) return std::nullopt;
    return "sem permissão de acesso a " + fsError->path1().string();
}

// A lock refused by a filesystem that takes none (an NFS home whose lock service does not answer):
// the lock file, when the error (or the cause nested in it) is one. Writing without the lock would
// let two writers mix their files, so the user is told what to change.
std::optional<std::filesystem::path> fileOfRefusedLock(const std::exception& error) {
    return inErrorOrCause(error, [](const std::exception& e) -> std::optional<std::filesystem::path> {
        const auto* fsError = dynamic_cast<const std::filesystem::filesystem_error*>(&e);
        if (!fsError || fsError->code().category() != std::generic_category()) return std::nullopt;
        const int code = fsError->code().value();
        const bool onLock = std::string_view(fsError->what()).find(": lock:") != std::string_view::npos;
        if (code == ENOLCK || (onLock && (code == EOPNOTSUPP || code == ENOSYS))) return fsError->path1();
        return std::nullopt;
    });
}

std::string refusedLockText(const std::filesystem::path& file) {
    const auto& data = Paths::support();
    const auto [end, _] = std::mismatch(data.begin(), data.end(), file.begin(), file.end());
    const bool inData = !data.empty() && end == data.end();
    return "o arquivo de trava " + file.string() +
           " fica num sistema de arquivos que não permite travar arquivos (um NFS sem o serviço de travas, por "
           "exemplo), e sem isso nada pode ser gravado ali; ligue as travas desse sistema de arquivos ou " +
           (inData ? std::string("aponte XDG_DATA_HOME para uma pasta num disco local")
                   : std::string("use uma pasta num disco local"));
}

}  // namespace

std::string describeFailure(const std::exception& error) {
    if (const auto file = fileOfFullDisk(error)) return diskFullText(*file);
    if (auto refused = refusedAccess(error)) return *refused;
    if (const auto lock = fileOfRefusedLock(error)) return refusedLockText(*lock);
    if (dynamic_cast<const nlohmann::json::exception*>(&error))
        return "uma resposta recebida não veio no formato esperado";
    if (const auto* hub = dynamic_cast<const tessar::Hub::HubClientError*>(&error)) return hubFailure(*hub);
    // A model file's answer that was refused or not the file announced: on a closed network, a
    // proxy's page in its place. What came was dropped; the next try fetches it again.
    if (dynamic_cast<const tessar::Downloader::Error*>(&error))
        return "o download do modelo falhou: o que chegou não é o arquivo que o servidor de modelos anunciou (um "
               "proxy ou uma rede que bloqueia downloads pode estar no caminho)";
    // The hub's own requests come wrapped in its errors; a transport error as such is a model file's
    // download that stalled or broke more often than it is retried. The bytes kept so far are where
    // the next try resumes.
    if (const auto* transport = dynamic_cast<const platform::URLError*>(&error))
        return "o download do modelo falhou: " + connectionFailureText(*transport) + "; tente de novo";
    if (const auto* environment = dynamic_cast<const tessar::HubEnvironmentError*>(&error);
        environment && environment->errorCase() == tessar::HubEnvironmentError::Case::fileIntegrityError)
        return "o download do modelo falhou: um arquivo baixado não confere com o que o servidor de modelos "
               "anunciou e foi descartado; tente de novo";
    if (dynamic_cast<const std::bad_alloc*>(&error)) return "faltou memória";
    if (const auto* audio = dynamic_cast<const platform::AudioFileError*>(&error); audio && !audio->path().empty())
        return audioFailure(*audio);
    return error.what();
}

std::string connectionFailureText(const platform::URLError& error) {
    using Code = platform::URLError::Code;
    switch (error.code()) {
        case Code::notConnectedToInternet:
        case Code::cannotFindHost: return "o endereço do servidor não foi encontrado (sem internet?)";
        case Code::cannotConnectToHost: return "o servidor não aceitou a conexão";
        case Code::timedOut: return "o servidor não respondeu a tempo";
        case Code::networkConnectionLost: return "a conexão caiu antes do fim da resposta";
        case Code::secureConnectionFailed: return "a conexão segura com o servidor falhou";
        case Code::serverCertificateUntrusted: return "o certificado do servidor não é válido";
        case Code::badServerResponse: return "o servidor deu uma resposta que não é HTTP";
        case Code::dataLengthExceedsMaximum: return "a resposta do servidor passou do tamanho máximo";
        case Code::tooManyRedirects: return "o servidor redirecionou o pedido vezes demais";
        case Code::cancelled: return "o pedido foi cancelado";
        case Code::badURL:
        case Code::unsupportedURL: return "o endereço do servidor não é válido";
        case Code::resourceUnavailable:
        case Code::cannotWriteToFile:
        case Code::unknown: break;
    }
    // What the transport said is all there is to tell.
    return error.detail().empty() ? std::string("erro de rede") : "erro de rede: " + error.detail();
}

bool isDiskFull(int code) { return code == ENOSPC || code == EDQUOT; }

std::string diskFullText(const std::filesystem::path& file) {
    if (file.empty()) return "sem espaço livre no disco";
    return "sem espaço livre no disco para gravar " + file.string();
}

}  // namespace sonavel
