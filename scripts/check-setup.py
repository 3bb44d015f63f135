#!/usr/bin/env python3
"""Checks that scripts/setup.sh installs everything the build and the tests read from the system.

Usage: scripts/check-setup.py BUILD_DIR [BUILD_DIR ...]   (after the build; no network, a few seconds)

The files a build read from outside the checkout and its build folder:
  - every header the compilers read (ninja's dependency log, `ninja -t deps`);
  - every file named in a build command: compilers, Qt's code generators, libraries on the link lines, with -lNAME
    resolved as the compiler resolves it;
  - every file CMake read or copied at configure time (the inputs of the edge that re-runs CMake: its modules, the
    packages' CMake files, the files configure_file copied), the tools the cache names and the pkg-config files of
    the modules the build asked for;
  - the shared libraries every built program and test loads (ldd).
Besides, the programs and data files the tests and the programs start or read from the system (RUNTIME below).

Each such file must belong to a Debian package that setup.sh names, or that one of those depends on (the closure over
Depends and Pre-Depends of the installed packages), or to an essential package (on every Debian system). Every file
that does not is printed with its package, and the check fails.
"""
import concurrent.futures
import glob
import os
import re
import shutil
import subprocess
import sys

CHECKOUT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
MULTIARCH = "x86_64-linux-gnu"
QT_PLUGINS = f"/usr/lib/{MULTIARCH}/qt6/plugins"

# What the tests and the programs start or read from the system at run time (commands are looked up on PATH).
RUNTIME = [
    "cmd:Xvfb",  # the clipboard tests' X server
    "cmd:openssl",  # the update check's tests make their server's certificate
    "cmd:dbus-daemon",  # the file manager stand-in's session bus
    "cmd:cmake",  # the installation test
    "cmd:cat", "cmd:true", "cmd:false", "cmd:sh",  # stand-in children of the process tests
    "/usr/share/mime/packages/freedesktop.org.xml",  # file types of the result list
    "/usr/share/icons/Adwaita/index.theme",  # file icons
    f"{QT_PLUGINS}/platforms/libqoffscreen.so", f"{QT_PLUGINS}/platforms/libqxcb.so",
    f"{QT_PLUGINS}/imageformats/libqgif.so", f"{QT_PLUGINS}/imageformats/libqico.so",
    "/usr/share/qt6/translations/qtbase_fr.qm",
]


def run(args, cwd=None, check=True):
    r = subprocess.run(args, cwd=cwd, capture_output=True, text=True, errors="replace")
    if check and r.returncode != 0:
        sys.exit(f"check-setup: {' '.join(args)} failed: {r.stderr.strip()}")
    return r.stdout


_dircache = {}


def canon(path):
    """The path with its folder resolved (so /lib and /usr/lib meet) but its last name kept (a link a package ships)."""
    d, name = os.path.split(path)
    if d not in _dircache:
        _dircache[d] = os.path.realpath(d)
    return os.path.join(_dircache[d], name)


def package_files():
    owner = {}
    for lst in glob.glob("/var/lib/dpkg/info/*.list"):
        pkg = os.path.basename(lst)[:-5].split(":")[0]
        with open(lst, errors="replace") as f:
            for line in f:
                p = line.rstrip("\n")
                if p and p != "/.":
                    owner.setdefault(canon(p), pkg)
    return owner


def installed_packages():
    out = run(["dpkg-query", "-W", "-f",
               "${Package}\t${db:Status-Abbrev}\t${Essential}\t${Provides}\t${Depends}\t${Pre-Depends}\n"])
    pkgs, provides = {}, {}
    for line in out.splitlines():
        name, status, essential, prov, dep, predep = (line.split("\t") + [""] * 6)[:6]
        if not status.startswith("ii"):
            continue
        pkgs[name] = (essential == "yes", dep + ("," if dep and predep else "") + predep)
        for p in prov.split(","):
            p = re.sub(r"\(.*?\)|:.*", "", p).strip()
            if p:
                provides.setdefault(p, []).append(name)
    return pkgs, provides


def closure(roots, pkgs, provides):
    seen, todo = set(), list(roots)
    while todo:
        name = todo.pop()
        if name in seen or name not in pkgs:
            continue
        seen.add(name)
        for clause in pkgs[name][1].split(","):
            # The first alternative that is installed is the one apt would have taken.
            for alt in clause.split("|"):
                alt = re.sub(r"\(.*?\)|\[.*?\]|:\w+", "", alt).strip()
                if not alt:
                    continue
                chosen = alt if alt in pkgs else next(iter(provides.get(alt, [])), None)
                if chosen:
                    todo.append(chosen)
                    break
    return seen


def outside(path, roots):
    return not any(path.startswith(r + "/") for r in roots)


def files_of_build(build):
    build = os.path.realpath(build)
    found = {}  # path -> what read it
    cache = {}
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(r"([^#/][^:=]*):(\w+)=(.*)", line.rstrip("\n"))
            if m:
                cache[m.group(1)] = (m.group(2), m.group(3))
    roots = [build, CHECKOUT, os.path.realpath(cache.get("CMAKE_HOME_DIRECTORY", ("", CHECKOUT))[1])]

    looked = set()

    def add(path, why):
        if not path.startswith("/") or path in looked:
            return
        looked.add(path)
        if outside(os.path.realpath(path), roots) and os.path.isfile(path):
            found.setdefault(os.path.normpath(path), why)

    for line in run(["ninja", "-C", build, "-t", "deps"]).splitlines():
        if line.startswith("    "):
            add(line.strip(), "compiler (header)")
    launchers = {v for k, (t, v) in cache.items() if k.endswith("_COMPILER_LAUNCHER")}
    compiler = cache.get("CMAKE_CXX_COMPILER", ("", "c++"))[1]
    for key, (kind, value) in cache.items():
        # The tools CMake chose (the archiver, the linker, ...); libraries it found are counted where a link uses them.
        if kind == "FILEPATH" and key.startswith("CMAKE_"):
            for v in value.split(";"):
                if v not in launchers:
                    add(v, f"CMake cache {key}")
        m = re.match(r"__pkg_config_arguments_(\w+)$", key)
        if m:
            for module in value.split(";"):
                if module and module.upper() not in ("REQUIRED", "QUIET", "IMPORTED_TARGET", "GLOBAL", "NO_CMAKE_PATH",
                                                     "NO_CMAKE_ENVIRONMENT_PATH"):
                    pc = run(["pkg-config", "--path", module], check=False).strip()
                    if pc:
                        add(pc, f"pkg-config module {module}")

    with open(os.path.join(build, "build.ninja")) as f:
        text = f.read().replace("$\n", " ")
    for line in text.splitlines():
        if line.startswith("build build.ninja") and "RERUN_CMAKE" in line:
            for tok in line.split():
                add(tok, "CMake configure")

    libs = set()
    for cmd in run(["ninja", "-C", build, "-t", "commands"]).splitlines():
        for tok in re.split(r"[\s;&|]+", cmd):
            tok = tok.strip("\"'")
            if tok in launchers:
                continue
            if tok.startswith("/"):
                add(tok, "build command")
            elif tok.startswith("-l") and len(tok) > 2:
                libs.add(tok[2:])
            elif tok.startswith("-Wl,"):
                for part in tok[4:].split(","):
                    if part.startswith("/"):
                        add(part, "link command")
    for lib in sorted(libs):
        for name in (f"lib{lib}.so", f"lib{lib}.a"):
            p = run([compiler, f"-print-file-name={name}"]).strip()
            if p != name:
                add(p, f"link command -l{lib}")
                break
    for prog in ("cc1plus", "cc1", "as", "ld", "collect2", "lto-wrapper"):
        p = run([compiler, f"-print-prog-name={prog}"]).strip()
        if p.startswith("/"):
            add(p, "compiler")
        elif p:
            add(shutil.which(p) or "", "compiler")

    elves = []
    for exe in glob.glob(os.path.join(build, "bin", "**", "*"), recursive=True):
        if os.path.isfile(exe) and (os.access(exe, os.X_OK) or exe.endswith(".so")):
            with open(exe, "rb") as f:
                if f.read(4) == b"\x7fELF":
                    elves.append(exe)
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        for exe, out in zip(elves, pool.map(lambda e: run(["ldd", e], check=False), elves)):
            for line in out.splitlines():
                m = re.search(r"=>\s*(/\S+)", line) or re.match(r"\s*(/\S+)\s", line)
                if m:
                    add(m.group(1), f"loaded by {os.path.basename(exe)}")
    return found


def main():
    builds = sys.argv[1:] or ["build"]
    for b in builds:
        if not os.path.isfile(os.path.join(b, "build.ninja")):
            sys.exit(f"check-setup: {b} is not a configured Ninja build folder (build first)")
    named = run(["bash", os.path.join(CHECKOUT, "scripts", "setup.sh"), "--list"]).split()
    pkgs, provides = installed_packages()
    missing_named = [p for p in named if p not in pkgs]
    if missing_named:
        sys.exit("check-setup: packages setup.sh names are not installed: " + " ".join(missing_named))
    covered = closure(named, pkgs, provides) | closure([p for p, (ess, _) in pkgs.items() if ess], pkgs, provides)
    owner = package_files()

    files = {}
    for b in builds:
        for path, why in files_of_build(b).items():
            files.setdefault(path, why)
    for item in RUNTIME:
        if item.startswith("cmd:"):
            path = shutil.which(item[4:])
            if not path:
                print(f"MISSING  {item[4:]}: not on PATH (started by the tests)")
                files[f"<{item[4:]}>"] = "runtime"
                continue
            files.setdefault(path, "started at run time")
        else:
            files.setdefault(item, "read at run time")

    bad = []
    for path in sorted(files):
        if path.startswith("<"):
            bad.append(path)
            continue
        pkg = owner.get(canon(path)) or owner.get(os.path.realpath(path))
        if pkg is None:
            bad.append(path)
            print(f"UNOWNED  {path} ({files[path]}): no installed package holds it")
        elif pkg not in covered:
            bad.append(path)
            print(f"MISSING  {path} ({files[path]}): package {pkg} is not installed by scripts/setup.sh")
    if bad:
        print(f"check-setup: {len(bad)} of {len(files)} files the build and the tests read are not covered by "
              f"scripts/setup.sh")
        return 1
    print(f"check-setup: all {len(files)} files the build and the tests read come from the {len(named)} packages "
          f"scripts/setup.sh names or their dependencies ({len(covered)} packages)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
