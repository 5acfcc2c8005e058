"""Fails when an #include "..." of the libraries runs upward.

The packages stand in this order, each including only itself and those before it:
Platform, TessarCore, Narvox, Orvane, Sonavel. Within Sonavel the folders stand in layers, each
including only its own folder and lower layers (folders of one layer do not include each other):

    Support < Store < Services < Audio, Engine, Cloud < Session
      < Theme < Pill < Views < Onboarding < Snapshot < App

and the headless library (everything up to Session, and App/CLI) includes nothing of the widgets
library (Theme, Pill, Views, Onboarding, Snapshot, App/SonavelApp). Tests, tools and benchmarks
stand above everything and are not checked.

Usage: include_layers.py [source root]; prints each upward include and exits 1 when there is one.
"""

import pathlib
import re
import sys

PACKAGES = ["Platform", "TessarCore", "Narvox", "Orvane", "Sonavel"]

SONAVEL_LAYERS = [
    ["Support"],
    ["Store"],
    ["Services"],
    ["Audio", "Engine", "Cloud"],
    ["Session"],
    ["Theme"],
    ["Pill"],
    ["Views"],
    ["Onboarding"],
    ["Snapshot"],
    ["App"],
]
SONAVEL_RANK = {folder: rank for rank, layer in enumerate(SONAVEL_LAYERS) for folder in layer}
UI_FOLDERS = {"Theme", "Pill", "Views", "Onboarding", "Snapshot"}
UI_FILES = {"App/SonavelApp"}
EXECUTABLE_FILES = {"App/main"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def sonavel_part(path):
    """'Views', 'Views/MainView' for Sonavel/Views/MainView.h."""
    parts = pathlib.PurePosixPath(path).parts
    if len(parts) < 3 or parts[0] != "Sonavel":
        return None, None
    return parts[1], parts[1] + "/" + pathlib.PurePosixPath(parts[-1]).stem


def in_ui(folder, stem):
    return folder in UI_FOLDERS or stem in UI_FILES


def check(root):
    problems = []
    for package in PACKAGES:
        for file in sorted((root / package).rglob("*")):
            if file.suffix not in {".h", ".hpp", ".c", ".cpp", ".inc"} or not file.is_file():
                continue
            source = file.relative_to(root).as_posix()
            for number, line in enumerate(file.read_text(errors="replace").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = match.group(1)
                head = target.split("/")[0]
                where = f"{source}:{number}: includes {target}"
                if head not in PACKAGES:
                    continue
                if PACKAGES.index(head) > PACKAGES.index(package):
                    problems.append(f"{where} (package {head} stands above {package})")
                    continue
                if package != "Sonavel" or head != "Sonavel":
                    continue
                from_folder, from_stem = sonavel_part(source)
                to_folder, to_stem = sonavel_part(target)
                if from_folder is None or to_folder is None:
                    continue
                headless = from_stem not in EXECUTABLE_FILES and not in_ui(from_folder, from_stem)
                if headless and in_ui(to_folder, to_stem):
                    problems.append(f"{where} (the headless library includes the widgets library)")
                elif from_folder == to_folder:
                    continue
                elif from_folder not in SONAVEL_RANK or to_folder not in SONAVEL_RANK:
                    problems.append(f"{where} (a folder with no layer: add it to {pathlib.Path(__file__).name})")
                elif SONAVEL_RANK[to_folder] >= SONAVEL_RANK[from_folder]:
                    problems.append(f"{where} ({to_folder} does not stand below {from_folder})")
    return problems


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2])
    if not (root / "Sonavel").is_dir():
        print(f"{root}: not the source root", file=sys.stderr)
        return 2
    problems = check(root)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) run upward", file=sys.stderr)
        return 1
    print("no include runs upward")
    return 0


if __name__ == "__main__":
    sys.exit(main())
