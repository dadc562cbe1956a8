#!/usr/bin/env bash
# The environment route on a repository of FILES tracked files (10,000) with
# CHANGED of them edited (200): a cold inspection (the 200 ms cache run out)
# against the floor of the same Git commands, arguments, environments and
# inputs run back to back from a script, recorded from one inspection by a
# git wrapper first on the server's PATH; and a cache hit against GET
# /api/projects on the same server. Prints the medians of RUNS timings and
# the two ratios (targets: at most 1.3 and 1.5). Needs a Release build:
# scripts/build.sh release -DVOSTREK_BENCH=ON
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VOSTREK_BUILD:-$root/build/release}"
files="${FILES:-10000}"
changed="${CHANGED:-200}"
runs="${RUNS:-15}"
real_git="$(command -v git)"

work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
token="$(openssl rand -hex 32)"
mkdir -p "$work/web" "$work/bin" "$work/record"
echo '<!doctype html>' >"$work/web/index.html"
cat >"$work/permissions.json" <<'JSON'
{"schemaVersion":1,"profiles":[{"id":"ask","label":"Ask","authority":"bounded","reviewer":"user"},
{"id":"auto","label":"Auto","authority":"bounded","reviewer":"automatic"},
{"id":"full","label":"Full","authority":"unrestricted","reviewer":"none"}],
"enabledProfiles":["ask","auto","full"],"defaultProfile":"ask"}
JSON

repo="$work/repo"
mkdir -p "$repo"
git -C "$repo" init -q -b main
for ((i = 0; i < files; i++)); do
  d="$repo/d$((i % 100))"
  [ -d "$d" ] || mkdir "$d"
  printf 'line %d\nsecond\n' "$i" >"$d/f$i.txt"
done
git -C "$repo" add .
git -C "$repo" -c user.name=b -c user.email=b@b commit -qm files
for ((i = 0; i < changed; i++)); do echo edited >>"$repo/d$((i % 100))/f$i.txt"; done

# The recording git: each call becomes one line of the floor script, with
# its folder, its whole environment and its input; the shadow directory of
# the diffs is saved once and laid down again by the script.
cat >"$work/bin/git" <<WRAPPER
#!/usr/bin/env bash
record="$work/record"
input=/dev/null
if [[ " \$* " == *" check-attr "* && " \$* " == *" --stdin "* ]]; then
  input="\$record/stdin-\$(date +%s%N)"
  cat >"\$input"
fi
if [[ "\${GIT_DIR:-}" == *vostrek-git-shadow-* && ! -e "\$record/shadow" ]]; then
  cp -a "\$GIT_DIR" "\$record/shadow"
  printf 'rm -rf %q; cp -a %q %q\n' "\$GIT_DIR" "\$record/shadow" "\$GIT_DIR" >>"\$record/floor.sh"
fi
{
  printf 'cd %q && env -i' "\$PWD"
  while IFS= read -r -d '' entry; do printf ' %q' "\$entry"; done < <(env -0)
  printf ' %q' "$real_git" "\$@"
  printf ' <%q >/dev/null 2>&1 || true\n' "\$input"
} >>"\$record/floor.sh"
exec "$real_git" "\$@" <"\$input"
WRAPPER
chmod +x "$work/bin/git"

# Starts a server on data directory $1 with PATH $2; sets port.
start_server() {
  rm -f "$work/in" "$work/out"
  mkfifo "$work/in" "$work/out"
  PATH="$2" "$build/app-server/vostrek-app-server" --data-dir "$1" --web-dir "$work/web" \
    --permission-catalog "$work/permissions.json" --producer-desktop-version bench --producer-build-commit bench \
    --producer-platform linux --producer-architecture x86_64 <"$work/in" >"$work/out" &
  exec 4>"$work/in"
  echo "$token" >&4
  local line
  read -r line <"$work/out"
  port="$(sed -E 's/.*127\.0\.0\.1:([0-9]+).*/\1/' <<<"$line")"
}
stop_server() {
  exec 4>&-
  wait
}
request() { curl -s -o /dev/null -w '%{time_total}\n' -H "Cookie: vostrek_control=$token" "http://127.0.0.1:$port$1"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# One recorded inspection.
start_server "$work/data-record" "$work/bin:$PATH"
curl -s -H "Cookie: vostrek_control=$token" -H 'Content-Type: application/json' \
  -d "{\"path\":\"$repo\"}" "http://127.0.0.1:$port/api/projects" >/dev/null
request /api/projects/1/environment >/dev/null
stop_server

start_server "$work/data" "$PATH"
curl -s -H "Cookie: vostrek_control=$token" -H 'Content-Type: application/json' \
  -d "{\"path\":\"$repo\"}" "http://127.0.0.1:$port/api/projects" >/dev/null
: >"$work/cold" && : >"$work/floor" && : >"$work/hit" && : >"$work/list"
for ((r = 0; r < runs; r++)); do
  sleep 0.25
  request /api/projects/1/environment >>"$work/cold"
  request /api/projects/1/environment >>"$work/hit"
  request /api/projects >>"$work/list"
  begin="$(date +%s%N)"
  bash "$work/record/floor.sh"
  end="$(date +%s%N)"
  awk -v ns="$((end - begin))" 'BEGIN { printf "%.6f\n", ns / 1e9 }' >>"$work/floor"
done
stop_server

cold="$(median <"$work/cold")"
floor="$(median <"$work/floor")"
hit="$(median <"$work/hit")"
list="$(median <"$work/list")"
echo "commands per inspection: $(grep -c 'env -i' "$work/record/floor.sh")"
awk -v c="$cold" -v f="$floor" 'BEGIN { printf "cold inspection %.1f ms, floor %.1f ms, ratio %.2f (target <= 1.3)\n", c * 1000, f * 1000, c / f }'
awk -v h="$hit" -v l="$list" 'BEGIN { printf "cache hit %.2f ms, GET /api/projects %.2f ms, ratio %.2f (target <= 1.5)\n", h * 1000, l * 1000, h / l }'
