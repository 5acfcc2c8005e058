#pragma once

#include <QSize>
#include <string>

class QWidget;

namespace sonavel {

// Draws the main views from the user's own store into PNG files, showing nothing on screen.
class Snapshot {
public:
    Snapshot() = delete;

    // The process entry of "--snapshot <folder>": the application object (on Qt's offscreen
    // platform unless one is chosen), then run(); the exit status.
    static int main(int argc, char** argv, const std::string& folder);
    // Writes every image into `folder` (made when missing) and prints each file's path; false,
    // said on the error output, when the folder cannot be made or an image cannot be written.
    static bool run(const std::string& folder);
    // Renders one view (taken over) in a window of `size`, in the light or dark appearance, into
    // `path`; prints the path once the file is written, else says so and gives false.
    static bool render(QWidget* view, QSize size, const std::string& path, bool dark);
};

}  // namespace sonavel
