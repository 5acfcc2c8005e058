#include "Sonavel/Support/Paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "Platform/Foundation/Folders.h"
#include "Platform/Foundation/UTF8.h"

namespace sonavel {

namespace fs = std::filesystem;

namespace {

// Our folders hold transcripts, notes, e-mails and voice embeddings: the owner's only, also when
// the support folder itself went (a user cleaning ~/.local/share) and is made again on the way.
// Parents made on the way are the owner's too (platform::folders::makeFolders).
void makeFolder(const fs::path& path, const fs::path& root) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return;
    std::vector<fs::path> missing;
    fs::path at = path;
    for (; !at.empty() && !fs::is_directory(at, ec); at = at.parent_path()) {
        missing.push_back(at);
        if (at == root || at == at.parent_path()) break;
    }
    if (!missing.empty() && missing.back() == root) platform::folders::makeFolders(root.parent_path(), ec);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) ::mkdir(it->c_str(), 0700);
}

// A support folder left open by an earlier version is closed to other users.
void closeToOthers(const fs::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
    if ((st.st_mode & 077) != 0) ::chmod(folder.c_str(), st.st_mode & 0700);
}

}  // namespace

const fs::path& Paths::support() {
    static const fs::path path = [] {
        fs::path p = platform::folders::dataHome() / "sonavel";
        makeFolder(p, p);
        closeToOthers(p);
        return p;
    }();
    return path;
}

fs::path Paths::dir(const std::string& name) {
    fs::path p = support() / name;
    makeFolder(p, support());
    return p;
}

bool Paths::isValidMeetingID(std::string_view id) {
    if (id.empty() || id.size() > 200 || id.front() == '.') return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::optional<fs::path> Paths::meetingFolderInside(const fs::path& root, std::string_view id) {
    if (!isValidMeetingID(id)) return std::nullopt;
    std::error_code ec;
    fs::path base = fs::weakly_canonical(root, ec);
    if (ec) return std::nullopt;
    fs::path candidate = root / std::string(id);
    fs::path resolved = fs::weakly_canonical(candidate, ec);
    if (ec) return std::nullopt;
    // A link named like a meeting must not lead the caller out of the meetings folder.
    if (resolved.parent_path() != base || resolved.filename() != fs::path(std::string(id))) return std::nullopt;
    return candidate;
}

std::optional<std::string> Paths::whyNotWritable(const fs::path& target, bool folder) {
    const std::string what = (folder ? "a pasta " : "o arquivo ") + target.string();
    // The effective ids decide, as for the open that follows.
    auto refused = [](const fs::path& path, int mode) {
        return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0 ? 0 : errno;
    };
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        const bool isFolder = S_ISDIR(st.st_mode);
        if (folder && !isFolder) return target.string() + " não é uma pasta";
        const int error = refused(target, isFolder ? W_OK | X_OK : W_OK);
        if (error == EROFS) return target.string() + " fica num disco somente leitura";
        if (error == EACCES || error == EPERM)
            return std::string(isFolder ? "sem permissão para gravar na pasta " : "sem permissão para gravar no arquivo ") +
                   target.string();
        return std::nullopt;
    }
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    // Made with its missing parents: the first folder above that exists must take them.
    fs::path above = target.parent_path();
    while (!above.empty() && ::stat(above.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
        if (above == above.parent_path()) return std::nullopt;
        above = above.parent_path();
    }
    if (above.empty()) return std::nullopt;
    if (!S_ISDIR(st.st_mode)) return "não consegui criar " + what + ": " + above.string() + " não é uma pasta";
    const int error = refused(above, W_OK | X_OK);
    if (error == EROFS) return "não consegui criar " + what + ": " + above.string() + " fica num disco somente leitura";
    if (error == EACCES || error == EPERM)
        return "não consegui criar " + what + ": sem permissão para gravar na pasta " + above.string();
    return std::nullopt;
}

void Paths::makePrivateFile(const fs::path& file) {
    // Closing any descriptor of a file drops every lock this process holds on it, those of a
    // database connection still open included, and another process could then take the file for
    // unused. An existing file is looked at through a path-only descriptor, whose close drops none.
    int fd = ::open(file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
            if (::fchmodat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str(), 0600, 0) != 0 &&
                errno == ENOENT)
                ::chmod(file.c_str(), 0600);  // no /proc mounted
        ::close(fd);
        return;
    }
    if (errno != ENOENT) return;
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

fs::path Paths::meeting(const std::string& id) {
    fs::path root = dir("meetings");
    auto folder = meetingFolderInside(root, id);
    if (!folder) {
        // Told where the user sees it (the meeting's error, the command line's): in their words.
        if (!isValidMeetingID(id))
            throw PathsError("o id de reunião '" +
                             platform::utf8::repaired(id.substr(0, 80), platform::utf8::Replacement::eachByte) +
                             "' não serve de nome de pasta");
        const fs::path candidate = root / id;
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(candidate, ec)))
            throw PathsError("a pasta da reunião " + candidate.string() +
                             " é um link para outro lugar, e o Sonavel só lê e grava áudio dentro de " +
                             root.string());
        throw PathsError("não consegui chegar à pasta da reunião " + candidate.string() +
                         " (sem permissão de acesso a uma das pastas acima dela, ou links demais no caminho)");
    }
    makeFolder(*folder, support());
    return *folder;
}

std::optional<platform::FileReplacingFailure> Paths::replaceInMeeting(const std::string& id, const std::string& name,
                                                                      std::string_view bytes,
                                                                      platform::FileReplacing options) {
    const fs::path folder = meeting(id);
    const int root = ::open(folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return platform::FileReplacingFailure{"create", folder / name, errno};
    const int fd = ::openat(root, id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int code = errno;
    ::close(root);
    if (fd < 0) return platform::FileReplacingFailure{"create", folder / name, code};
    auto failure = platform::replaceFileIn(fd, folder, name, bytes, options);
    ::close(fd);
    return failure;
}

}  // namespace sonavel
