# shellcheck shell=bash disable=SC2034,SC2154 # its variables are the sourcing script's
# The variants that the benchmarks' --mends modes compare (bench/auto_accuracy.sh,
# bench/manual_accuracy.sh), sourced by them: the code as written and after each mend
# cumulatively.  Variant k keeps mends 1 to k: HEAD with the later mends reverted, newest first, in
# a scratch git worktree of its own under the cache folder (nothing is committed there), built in a
# build folder of its own beside it.  A mend that the caller's filter leaves out goes with the
# mends before it: a variant that reverts one of them reverts every left-out mend after it as
# well, since a later mend may build on the code of an earlier one (the manual calibration's
# sub-pixel targets use the automatic calibration's helper).
#
# The caller sets top (the repository), cache (the cache folder) and work (its scratch folder),
# and calls mend_variants_remove when it exits.
#
#   mend_variants_pick OVERRIDE INCLUDE [EXCLUDE]
#       mends: OVERRIDE's commits (a list, oldest first) when it is not empty, else HEAD's commits
#       whose subject starts with INCLUDE and not with EXCLUDE, oldest first; printed numbered,
#       with the left-out ones (subject starting with INCLUDE and EXCLUDE) after them.
#       names: "as written", "+ mend 1", ...
#   mend_variants_build PREFIX TARGET...
#       Builds the cmake TARGETs of every variant k in $cache/worktrees/PREFIX-k and
#       $cache/builds/PREFIX-k; bins[k] is the variant's bin folder.  A variant whose mends do not
#       revert cleanly or that does not build is left out (no bins[k]) with a message.
#   mend_variants_remove
#       Removes the worktrees made so far.
mends=()
names=()

# Reverts mend COMMIT in worktree TREE, its tests left alone (variants are built without tests,
# and later commits may have changed those tests): its change outside tests/, taken back with a
# three-way merge.  Fails when that does not apply cleanly.
#   mend_revert TREE COMMIT
mend_revert() {
  local patch
  patch=$(mktemp "$work/mend-XXXXXX.diff")
  git -C "$top" show --format= --binary "$2" -- . ':(exclude)tests' >"$patch" &&
    { [ ! -s "$patch" ] || git -C "$1" apply -R --3way "$patch" >/dev/null 2>&1; }
  local status=$?
  rm -f "$patch"
  return "$status"
}
bins=()
mend_worktrees=()
mend_history=() # the compared and the left-out mends, oldest first
mend_left_out=()

mend_variants_pick() {
  local override=$1 include=$2 exclude=${3:-} hash subject i
  mends=()
  mend_history=()
  mend_left_out=()
  if [ -n "$override" ]; then
    read -r -a mends <<<"$override"
    mend_history=("${mends[@]}")
  else
    while read -r hash subject; do
      [[ $subject == "$include"* ]] || continue
      mend_history+=("$hash")
      if [ -n "$exclude" ] && [[ $subject == "$exclude"* ]]; then
        mend_left_out+=("$hash")
      else
        mends+=("$hash")
      fi
    done < <(git -C "$top" log --reverse --format='%H %s' HEAD)
  fi
  echo "${#mends[@]} mends in HEAD's history:"
  for i in "${!mends[@]}"; do echo "  $((i + 1)). $(git -C "$top" log -1 --format=%s "${mends[$i]}")"; done
  if [ "${#mend_left_out[@]}" -gt 0 ]; then
    echo "left out, but reverted with any mend before them that a variant reverts:"
    for hash in "${mend_left_out[@]}"; do echo "  - $(git -C "$top" log -1 --format=%s "$hash")"; done
  fi
  names=("as written")
  for i in "${!mends[@]}"; do names+=("+ mend $((i + 1))"); done
}

# What a message calls a mend of the history: its number, or its subject when it is left out.
mend_label() {
  local i
  for i in "${!mends[@]}"; do
    [ "${mends[$i]}" = "$1" ] && { echo "mend $((i + 1))"; return; }
  done
  echo "\"$(git -C "$top" log -1 --format=%s "$1" | cut -c 1-60)...\""
}

mend_variants_build() {
  local prefix=$1 k j first tree out
  shift
  bins=()
  for k in "${!names[@]}"; do
    tree=$cache/worktrees/$prefix-$k
    out=$cache/builds/$prefix-$k
    git -C "$top" worktree remove --force "$tree" >/dev/null 2>&1 || rm -rf "$tree"
    git -C "$top" worktree prune
    mkdir -p "$cache/worktrees"
    git -C "$top" worktree add --detach "$tree" HEAD >/dev/null 2>&1
    mend_worktrees+=("$tree")
    # Every mend from the first one this variant leaves out on, newest first.
    first=${#mend_history[@]}
    if [ "$k" -lt "${#mends[@]}" ]; then
      for j in "${!mend_history[@]}"; do
        [ "${mend_history[$j]}" = "${mends[$k]}" ] && { first=$j; break; }
      done
    fi
    for ((j = ${#mend_history[@]} - 1; j >= first; j--)); do
      if ! mend_revert "$tree" "${mend_history[$j]}"; then
        echo "variant \"${names[$k]}\": $(mend_label "${mend_history[$j]}") does not revert cleanly; variant left out" >&2
        continue 2
      fi
    done
    if ! { cmake -S "$tree" -B "$out" -DENABLE_TESTS=OFF >/dev/null &&
      cmake --build "$out" -j"$(nproc)" --target "$@" >"$work/build-$prefix-$k.txt" 2>&1; }; then
      echo "variant \"${names[$k]}\" does not build:" >&2
      tail -n 20 "$work/build-$prefix-$k.txt" >&2
      continue
    fi
    bins[k]=$out/bin
  done
}

mend_variants_remove() {
  local tree
  for tree in "${mend_worktrees[@]}"; do git -C "$top" worktree remove --force "$tree" >/dev/null 2>&1 || true; done
}
