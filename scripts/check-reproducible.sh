#!/usr/bin/env bash
# Builds the committed state (HEAD) twice, from two copies in temporary folders of different
# names and lengths, and compares what ships byte for byte: the module binary, the packages,
# their symbols archives and SHA256SUMS. Uncommitted changes are not part of it.
#
#   scripts/check-reproducible.sh [default|mingw-i686]...     (no argument: both)
#
# ccache is switched off, so that no object file comes from the other copy's build, and only
# what ships is built (no tests, no benchmarks). SOURCE_DATE_EPOCH is the commit's date.
# Exit code 0 when every file is the same, 1 when one differs, 2 for a bad argument; a build
# that fails shows its log. Removes its folder at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
if [ ${#presets[@]} -eq 0 ]; then presets=(default mingw-i686); fi
for preset in "${presets[@]}"; do
  case "$preset" in
    default|mingw-i686) ;;
    *) echo "check-reproducible.sh: unknown preset '$preset' (expected default or mingw-i686)" >&2
       exit 2 ;;
  esac
done

commit=$(git rev-parse HEAD)
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct "$commit")
export SOURCE_DATE_EPOCH CCACHE_DISABLE=1
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
unset CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER

work=$(mktemp -d "${TMPDIR:-/tmp}/tarv-reproducible-XXXXXX")
trap 'rm -rf "$work"' EXIT
sides=(one "second-copy/of the source")
for side in "${sides[@]}"; do
  mkdir -p "$work/$side/src"
  git archive "$commit" | tar -x -C "$work/$side/src"
done

module_file() {
  if [ "$1" = mingw-i686 ]; then echo k540wtz.dll; else echo libk540wtz.so; fi
}

differences=0
for preset in "${presets[@]}"; do
  start=$(date +%s)
  for side in "${sides[@]}"; do
    src="$work/$side/src"
    log="$work/$side/$preset.log"
    if ! (cd "$src" &&
          cmake --preset "$preset" -DTARV_BUILD_TESTS=OFF -DTARV_BUILD_BENCHMARKS=OFF \
                -DTARV_BROWSER_TESTS=OFF &&
          cmake --build --preset "$preset" &&
          cd "build/$preset" && cpack -B "$work/$side/packages/$preset") >"$log" 2>&1; then
      cat "$log"
      echo "check-reproducible.sh: the $preset build in $src failed" >&2
      exit 1
    fi
  done
  first="$work/${sides[0]}"
  second="$work/${sides[1]}"
  files=()
  while IFS= read -r name; do files+=("$name"); done < <(
    cd "$first/packages/$preset" && ls -1 -- *.zip *.tar.gz SHA256SUMS 2>/dev/null)
  if [ ${#files[@]} -lt 3 ]; then
    echo "check-reproducible.sh: $preset made only ${files[*]:-nothing}" >&2
    exit 1
  fi
  compared=("build/$preset/bin/$(module_file "$preset")")
  for name in "${files[@]}"; do compared+=("packages/$preset/$name"); done
  for path in "${compared[@]}"; do
    a="$first/$path"; b="$second/$path"
    [ "${path#build/}" != "$path" ] && a="$first/src/$path" && b="$second/src/$path"
    if cmp -s "$a" "$b"; then
      echo "same:    $preset: $path ($(sha256sum < "$a" | cut -c1-16))"
    else
      echo "DIFFERS: $preset: $path"
      differences=$((differences + 1))
    fi
  done
  echo "$preset: two builds in $(( $(date +%s) - start )) s"
done

if [ "$differences" -ne 0 ]; then
  echo "check-reproducible.sh: $differences file(s) differ between the two builds of $commit" >&2
  exit 1
fi
echo "check-reproducible.sh: both builds of $commit gave the same files"
