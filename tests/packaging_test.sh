#!/usr/bin/env bash
# The Debian package's control data and build-deb's hold on its folder, without a whole package
# build: packaging_test.sh SOURCE_DIR SCRATCH_DIR
set -euo pipefail
source_dir=$1
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# --- build-deb builds only in a folder of its own, and never removes anyone's file ----------
for case in not-its-own a-file; do
  target=$scratch/$case
  if [[ $case == not-its-own ]]; then
    mkdir "$target"
    echo "a user's notes" >"$target/notes.txt"
    kept=$target/notes.txt
  else
    echo "a user's notes" >"$target"
    kept=$target
  fi
  status=0
  "$source_dir/packaging/build-deb" "$target" >"$scratch/out" 2>"$scratch/err" || status=$?
  ((status != 0)) || fail "build-deb accepted $case"
  [[ "$(cat "$kept")" == "a user's notes" ]] || fail "build-deb changed or removed the file in $case"
  [[ $(wc -l <"$scratch/err") == 1 && "$(cat "$scratch/err")" == build-deb:* ]] ||
    fail "build-deb on $case did not say why in one line: $(cat "$scratch/err")"
  [[ ! -s "$scratch/out" ]] || fail "build-deb on $case started building: $(head -n 3 "$scratch/out")"
done

# --- the control data -------------------------------------------------------------------------
# Maintainer and Home page with both kinds of quote, shell and CMake syntax, XML's special
# characters and a letter outside ASCII reach the package's control file as given.
maintainer=$'Se\u00e1n "Jo" O\'Brien; `x` \\ & $HOME ${not a name} $(x) <sean@example.org> $'
homepage='https://example.org/palcycle?a=1&b="2"&c='\''3'\''&d=<4>&e=$5;f=${'
homepage_xml='https://example.org/palcycle?a=1&amp;b="2"&amp;c='\''3'\''&amp;d=&lt;4&gt;&amp;e=$5;f=${'

# The program uses the library through its public interface alone, so any newer release of the
# library will do: Depends bounds it from below only.
for build in "$scratch/configure"; do
  if ! cmake -S "$source_dir" -B "$build" -DPALCYCLE_TESTS=OFF "-DPALCYCLE_MAINTAINER=$maintainer" \
    "-DPALCYCLE_HOMEPAGE=$homepage" >"$scratch/configure.log" 2>&1; then
    cat "$scratch/configure.log" >&2
    fail "configure"
    continue
  fi
  mkdir -p "$build/package-root"
  # As build-deb makes the control file, with a library dependency of the usual form.
  echo 'shlibs:Depends=liballegro4.4 (>= 2:4.4.3.1), libc6 (>= 2.34)' >"$build/substvars"
  if ! (cd "$build/packaging" && dpkg-gencontrol -ppalcycle -P"$build/package-root" \
    -T"$build/substvars" -O) >"$build/control" 2>"$build/gencontrol.err"; then
    cat "$build/gencontrol.err" >&2
    fail "dpkg-gencontrol"
    continue
  fi
  [[ ! -s "$build/gencontrol.err" ]] || fail "dpkg-gencontrol warns: $(cat "$build/gencontrol.err")"
  field() { sed -n "s/^$1: //p" "$build/control"; }
  [[ "$(field Maintainer)" == "$maintainer" ]] ||
    fail "Maintainer is '$(field Maintainer)', not '$maintainer'"
  [[ "$(field Homepage)" == "$homepage" ]] || fail "Homepage is '$(field Homepage)', not '$homepage'"
  grep -qF "<url type=\"homepage\">$homepage_xml</url>" "$build/packaging/"*.metainfo.xml ||
    fail "the AppStream home page is not '$homepage_xml'"
  depends=$(field Depends)
  [[ "$depends" != *"<<"* ]] || fail "Depends bounds the library from above: $depends"
  [[ "$depends" == *"liballegro4.4 (>= 2:4.4.3.1)"* ]] || fail "Depends lost the lower bound: $depends"
done

# What cannot reach the control file as given is refused when CMake runs, with the reason: a
# line break would end the field and start another; dpkg-gencontrol replaces any ${name}.
refused=($'PALCYCLE_MAINTAINER=Jane Doe <jane@example.org>\nDepends: evil|must be one line'
         'PALCYCLE_HOMEPAGE=https://example.org/${Arch}|holds "${Arch}"')
for case in "${refused[@]}"; do
  setting=${case%|*}
  if cmake -S "$source_dir" -B "$scratch/refused" -DPALCYCLE_TESTS=OFF "-D$setting" \
    >"$scratch/configure.log" 2>&1; then
    fail "accepted: $setting"
  elif ! grep -qF "${case##*|}" "$scratch/configure.log"; then
    fail "refused without saying '${case##*|}': $setting"
  fi
  rm -rf "$scratch/refused"
done

((failures == 0)) && echo "packaging: all cases pass"
exit $((failures > 0))
