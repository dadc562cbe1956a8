# Sourced by the benchmarks that drive the graph server over HTTP, after
# they set $build: a work folder that goes at exit with every background
# job, a control token, and start_graph_server.
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
token="$(openssl rand -hex 32)"

# start_graph_server [command prefix...] -- [server arguments...]
# Starts the server (behind the prefix, taskset for instance), hands it the
# token on its standard input and sets $port once it says it is ready.
start_graph_server() {
  local prefix=()
  while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
    prefix+=("$1")
    shift
  done
  [ "$#" -gt 0 ] && shift
  mkfifo "$work/stdin"
  "${prefix[@]}" "$build/graph-server/vostrek-graph-server" "$@" <"$work/stdin" >"$work/ready" &
  exec 3>"$work/stdin"
  printf '%s\n' "$token" >&3
  for _ in $(seq 100); do [ -s "$work/ready" ] && break; sleep 0.1; done
  port="$(sed -E 's/.*:([0-9]+)".*/\1/' "$work/ready")"
}
