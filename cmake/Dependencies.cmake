# Every outside library comes from Debian (scripts/install-deps).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
# Reading stored meetings and tokenizer files fast.
find_package(simdjson REQUIRED)
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswresample)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(ECAL REQUIRED IMPORTED_TARGET libecal-2.0)
# The application model uses QtCore and QtDBus only; the views add QtWidgets.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core DBus Gui Widgets Svg Test)
# What the views ask of the X11 window manager (Platform/Windowing): the pill on every workspace,
# the tray host's colours.
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
# Local HTTP servers inside tests and benchmarks.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
