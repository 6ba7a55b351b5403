#!/usr/bin/env bash
# Fails when a file under src/ includes a header from a folder above its own layer. The layers,
# lowest first; a folder may include itself and anything listed before it.
set -euo pipefail
cd "$(dirname "$0")/.."

layers=(core system net feed download stream report install shell app)

rank() {
  local i
  for i in "${!layers[@]}"; do
    if [ "${layers[$i]}" = "$1" ]; then
      echo "$i"
      return
    fi
  done
  echo -1
}

status=0
for dir in src/*/; do
  own=$(basename "$dir")
  own_rank=$(rank "$own")
  if [ "$own_rank" -lt 0 ]; then
    echo "check_layers: src/$own is not a known layer; add it to scripts/check_layers.sh"
    status=1
    continue
  fi
  while IFS=: read -r file line text; do
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+"([^/"]+)\/.*/\1/' <<<"$text")
    target_rank=$(rank "$target")
    if [ "$target_rank" -gt "$own_rank" ]; then
      echo "$file:$line: $own (layer $own_rank) includes $target (layer $target_rank): $text"
      status=1
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^/"]+/' "$dir" || true)
done

if [ "$status" -eq 0 ]; then
  echo "check_layers: every include points down the layers"
fi
exit "$status"
