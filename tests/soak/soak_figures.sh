#!/usr/bin/env bash
# The figures of a long run (soak.sh) from its records: memory and handles after the first
# minute, CPU per report against the reference, the gaps between reports against what the
# reporting loop allows, and the stop times.
#
# Usage: tests/soak/soak_figures.sh RECORDS_DIR
set -u
out=${1:?usage: soak_figures.sh RECORDS_DIR}

echo "== Memory and handles after the first minute (samples every 30 s)"
for col in 2:ws:"KiB (working set)" 3:handles:"handles" 6:rss:"KiB (Linux RSS)"; do
  IFS=: read -r c name unit <<<"$col"
  awk -F'\t' -v c="$c" -v name="$name" -v unit="$unit" 'NR > 1 && $1 >= 60 {
      n++; t = $1; x = $c; if (n == 1) { min = max = first = x; t1 = t }
      if (x < min) min = x; if (x > max) max = x; last = x
      st += t; sv += x; stt += t * t; stv += t * x
    }
    END {
      if (n < 2) { print "  not enough samples"; exit }
      slope = (n * stv - st * sv) / (n * stt - st * st)
      printf "  %-8s min %9d  max %9d  first %9d  last %9d  slope %+9.1f per 10 min  %s  (%d samples, %d-%d s)\n",
        name, min, max, first, last, slope * 600, unit, n, t1, t
    }' "$out/samples.tsv"
done

echo
echo "== CPU per report (from the first sample at 60 s or later to the last)"
awk -F'\t' 'NR > 1 && $1 >= 60 { if (!got) { split($0, a, "\t"); got = 1 } split($0, b, "\t") }
  END {
    r = b[8] - a[8]; p = b[10] - a[10]
    if (r <= 0 || p <= 0) { print "  not enough reports"; exit }
    w = (b[4] - a[4]) / r; l = (b[5] - a[5]) / r; s = (b[7] - a[7]) / r; ref = (b[9] - a[9]) / p
    printf "  agent: %d reports in %d s; %.2f ms CPU per report (GetProcessTimes), %.2f ms (Linux), wineserver %.2f ms\n",
      r, b[1] - a[1], w, l, s
    printf "  reference (min_reader, same body, same pace, its own devdash): %d posts, %.2f ms CPU per post\n", p, ref
    if (ref > 0) printf "  ratio agent/reference: %.2fx (GetProcessTimes), %.2fx (Linux)\n", w / ref, l / ref
  }' "$out/samples.tsv"

echo
echo "== Gaps between consecutive reports against what the loop allows after the answer before"
# Events of the plan and the requests of the main run, in one time-ordered stream.
{
  awk '{print $1, "plan", $2, $3, $4}' "$out/plan.log"
  awk '$0 ~ / \/api\/agents\/report / { for (i = 1; i <= NF; i++) if ($i == "/api/agents/report") print $1, "req", $(i + 1) }' \
    "$out/dd.log"
} | sort -n -k1,1 | awk '
  # A report that found devdash stalled was given up by the agent 10 s after it arrived;
  # devdash logs it when the 15 s stall ends.
  function fail_delay() { return unknown ? 60 : min(interval * 2 ^ (failures > 6 ? 5 : failures - 1), 60) }
  function min(a, b) { return a < b ? a : b }
  function max(a, b) { return a > b ? a : b }
  $2 == "plan" && $3 == "start" { started = 1 }
  $2 == "plan" && $3 == "main" && $4 == "interrupt" { done = 1 }
  $2 == "plan" && $3 == "dash" {
    if ($5 == "on" && $4 == "garbage") { garbage = 1; gedge = $1 }
    if ($5 == "off" && $4 == "garbage") { garbage = 0; gedge = $1 }
    if ($4 == "token" && $5 == "rotated") { newfile = 0; fedge = $1 }
    if ($4 == "token" && $5 == "file") { newfile = 1; fedge = $1 }
    if ($4 == "gone" && $5 == "") unknown = 1
    if ($4 == "back") back = $1
  }
  $2 != "req" || !started || done { next }
  {
    t = $1 / 1e6; s = $3
    arrival = s == 503 ? t - 15 : t
    if (prev_t != "") {
      gap = arrival - prev_arrival
      if (back > prev_t * 1e6) {
        # The dashboard was gone in between: count from its return.
        kind = "after the dashboard came back"; gap = arrival - back / 1e6; allowed = 60 + 3
      } else {
        kind = prev_kind; allowed = prev_post + prev_delay + 3
      }
      n[kind]++
      if (gap > worst[kind]) { worst[kind] = gap; worst_allowed[kind] = allowed }
      if (gap - allowed > excess[kind] || n[kind] == 1) excess[kind] = gap - allowed
      if (gap > allowed) over++
      total++
    }
    # What the agent saw, and the delay the loop may take after it.
    post = 0
    ambiguous = ($1 - gedge) < 5e5 && ($1 - gedge) > -5e5
    if (s == 200 && !garbage && !ambiguous) { kind = "200 accepted"; delay = 2; failures = 0; unknown = 0; interval = 2 }
    else if (s == 200) { kind = "200 garbage"; failures++; delay = max(fail_delay(), ambiguous ? 2 : 0) }
    else if (s == 503) { kind = "stalled (given up after 10 s)"; failures++; delay = fail_delay(); post = 10 }
    else if (s == 401) {
      kind = newfile && ($1 - fedge) > 5e5 ? "401, new token in the file" : "401, same token in the file"
      delay = kind ~ /new/ ? 0 : 60
    }
    else if (s == 403) { kind = "403 paused"; delay = 60 }
    else if (s == 429) { kind = "429"; delay = 30 }
    else if (s == 400) { kind = "400"; delay = interval }
    else { kind = s " failure"; failures++; delay = fail_delay() }
    prev_t = t; prev_arrival = arrival; prev_kind = kind; prev_delay = delay; prev_post = post
  }
  BEGIN { interval = 5; failures = 0 }
  END {
    printf "  %-32s %6s %12s %12s %14s\n", "answer before the gap", "gaps", "largest (s)", "allowed (s)", "worst margin"
    for (k in n) printf "  %-32s %6d %12.2f %12.2f %+14.2f\n", k, n[k], worst[k], worst_allowed[k], -excess[k] | "sort"
    close("sort")
    printf "  %d gaps, %d longer than allowed (allowed: the delay after that answer, plus 10 s for a report\n", total, over
    printf "  given up, plus 3 s for collecting; 60 s after failures of unknown count while the dashboard was gone)\n"
  }'

echo
echo
echo "== CPU per report by the local servers' behaviour (Linux accounting, main run)"
awk -F'\t' 'NR == FNR { if ($2 == "local") { n++; mode[n] = $3 } next }
  { k++; t[k] = $1; c[k] = $2; r[k] = $3 }
  END {
    for (i = 1; i < k; i++) { m = mode[i]; cpu[m] += c[i + 1] - c[i]; rep[m] += r[i + 1] - r[i]; secs[m] += (t[i + 1] - t[i]) / 1e6 }
    for (m in cpu) if (rep[m] > 0) printf "  %-8s %5d reports in %5d s: %8.2f ms CPU per report, %6.2f%% of a core\n", m, rep[m], secs[m], cpu[m] / rep[m], cpu[m] / 10 / secs[m]
  }' <(awk '{print $1 "\t" $2 "\t" $3}' "$out/plan.log") "$out/local.tsv"

echo
echo "== Ctrl+C (the stopping report: the first report devdash received after the signal)"
printf '  %-34s %8s %5s %9s %12s %7s %9s %9s\n' "where" "stop ms" "exit" "Stopped." "report ms" "status" "warning" "state"
# A stalled request is logged when its stall ends, 15 s after it arrived.
awk -F'\t' 'NR == FNR { sig[FNR] = $2; took[FNR] = $3; line[FNR] = $0; rows = FNR; next }
  $0 ~ / \/api\/agents\/report / {
    nf = split($0, f, " "); s = ""
    for (i = 1; i <= nf; i++) if (f[i] == "/api/agents/report") s = f[i + 1]
    at = f[1] - (s == 503 ? 15e6 : 0)
    for (j = 1; j <= rows; j++) if (!(j in got) && at > sig[j] && at < sig[j] + took[j] * 1000 + 1e5) { got[j] = (at - sig[j]) / 1000; st[j] = s }
  }
  END {
    for (j = 1; j <= rows; j++) {
      split(line[j], v, "\t")
      printf "  %-34s %8d %5s %9s %12s %7s %9s %9s\n", v[1], v[3], v[4], v[5], (j in got) ? sprintf("%d", got[j]) : "none", (j in st) ? st[j] : "-", v[6], v[7]
      if (v[3] > m) m = v[3]
    }
    printf "  longest: %d ms over %d interruptions\n", m, rows
  }' "$out/stops.tsv" "$out/dd.log"
