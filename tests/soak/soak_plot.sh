#!/usr/bin/env bash
# The plot of a long run (soak.sh): working set and handles, and CPU, over time, with the
# dashboard's troubles shaded.
#
# Usage: tests/soak/soak_plot.sh RECORDS_DIR OUTPUT.png
set -u
out=${1:?usage: soak_plot.sh RECORDS_DIR OUTPUT.png}
png=${2:?usage: soak_plot.sh RECORDS_DIR OUTPUT.png}
command -v gnuplot >/dev/null || { echo "no gnuplot (scripts/bootstrap installs gnuplot-nox)"; exit 2; }
t0=$(awk '$2 == "start" {print $1; exit}' "$out/plan.log")
# Phases of the main run: start and end in minutes, and the trouble.
awk -v t0="$t0" '$2 == "dash" && $4 == "on" { k = $3; s = $1 }
  $2 == "dash" && $4 == "off" && k != "" { printf "%.3f %.3f %s\n", (s - t0) / 6e7, ($1 - t0) / 6e7, k; k = "" }
  $2 == "main" && $3 == "interrupt" && k != "" { printf "%.3f %.3f %s\n", (s - t0) / 6e7, ($1 - t0) / 6e7, k; k = "" }' \
  "$out/plan.log" >"$out/phases.dat"
# Local modes of the main run: start in minutes and the mode.
awk -v t0="$t0" '$2 == "local" { printf "%.3f %s\n", ($1 - t0) / 6e7, $3 }' "$out/plan.log" \
  >"$out/local.dat"
# Per sample: minutes, working set MiB, handles, agent CPU % of one core over the last 30 s
# (Linux's accounting: under Wine GetProcessTimes counts far less), the reference's
# likewise, Linux RSS MiB, the agent's wineserver's CPU %.
awk -F'\t' 'NR > 1 { if (pt != "" && $1 > pt) printf "%.3f %.2f %d %.3f %.3f %.2f %.3f\n", $1 / 60, $2 / 1024, $3,
    ($5 - pc) / 10 / ($1 - pt), ($9 - pr) / 10 / ($1 - pt), $6 / 1024, ($7 - ps) / 10 / ($1 - pt)
  else printf "%.3f %.2f %d NaN NaN %.2f NaN\n", $1 / 60, $2 / 1024, $3, $6 / 1024
  pt = $1; pc = $5; pr = $9; ps = $7 }' "$out/samples.tsv" >"$out/samples.dat"
end=$(awk 'END { print $1 }' "$out/samples.dat")
{
  echo "set terminal pngcairo size 1200,800 font 'DejaVu Sans,10' noenhanced"
  echo "set output '$png'"
  echo "set multiplot layout 2,1 title 'vintrel-agent run under Wine, 2 s interval, faults cycling'"
  echo "set grid; set key bottom left opaque box; set xlabel 'minutes'; set xrange [0:$end]"
  awk 'BEGIN { c["normal"] = "#ffffff"; c["garbage"] = "#f4cccc"; c["gone"] = "#cccccc"
      c["stall"] = "#fce5cd"; c["token"] = "#fff2cc"; c["paused"] = "#d9ead3"
      c["limited"] = "#cfe2f3"; c["error"] = "#d9d2e9" }
    { printf "set object %d rect from %s, graph 0 to %s, graph 1 fc rgb \"%s\" fs solid 0.6 noborder behind\n", NR, $1, $2, c[$3]
      if ($2 - $1 > 0.5) printf "set label %d \"%s\" at %s, graph 0.97 font \",8\" front\n", NR, $3, ($1 + 0.1) }' "$out/phases.dat"
  echo "set ylabel 'MiB'; set y2label 'handles'; set ytics nomirror; set y2tics"
  echo "set yrange [0:*]; set y2range [0:*]"
  echo "plot '$out/samples.dat' u 1:2 w lp pt 7 ps 0.5 t 'working set (MiB)', '' u 1:6 w l dt 2 t 'Linux RSS (MiB)', '' u 1:3 axes x1y2 w lp pt 5 ps 0.5 t 'handles'"
  echo "unset label; set ylabel 'CPU, % of one core (30 s windows)'; unset y2label; unset y2tics"
  echo "set key top right opaque box"
  awk '{ printf "set label %d \"%s\" at %s, graph 0.04 rotate by 90 font \",7\" front\n", 1000 + NR, $2, $1 + 0.05 }' \
    "$out/local.dat"
  echo "set label 999 'local servers:' at graph 0.005, graph 0.30 font ',7' front"
  echo "plot '$out/samples.dat' u 1:4 w lp pt 7 ps 0.5 t 'agent', '' u 1:7 w lp pt 9 ps 0.5 t \"agent's wineserver\", '' u 1:5 w lp pt 5 ps 0.5 t 'reference: min_reader, same body and pace'"
  echo "unset multiplot"
} >"$out/plot.gp"
gnuplot "$out/plot.gp"
