# Round-trip latency and peak memory per bridge, from bench/report.mjs's data.
#   gnuplot -e "data='FILE'; out='PNG'" bench/plot.gp
# Columns: client, p50 us (devhost, SDK server), then peak RSS MiB after small
# messages and after the large results, for the devhost and the SDK server.
set terminal pngcairo size 1400,560 font "DejaVu Sans,11"
set output out
set multiplot layout 1,2 title "kalvorn mcp beside the npm bridges (one run; log scales)"

set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set logscale y
set grid ytics
set key below
set xtics nomirror
set ytics nomirror

set title "Round trip p50, sequential (us)"
set yrange [10:*]
plot data using 2:xtic(1) title "kalvorn-devhost" lc rgb "#3b75af", \
     '' using 3 title "stateless SDK server" lc rgb "#ef8636", \
     '' using ($0 - 1.0/6):2:(sprintf("%.0f", $2)) with labels offset 0,0.7 notitle, \
     '' using ($0 + 1.0/6):3:(sprintf("%.0f", $3)) with labels offset 0,0.7 notitle

set title "Peak RSS of the bridge process (MiB)"
set yrange [0.5:*]
plot data every ::0::2 using 4:xtic(1) title "devhost, small messages" lc rgb "#3b75af", \
     '' every ::0::2 using 5 title "devhost, after 20 MiB results" lc rgb "#9ec4e8", \
     '' every ::0::2 using 6 title "SDK server, small messages" lc rgb "#ef8636", \
     '' every ::0::2 using 7 title "SDK server, after 20 MiB results" lc rgb "#f7c59a", \
     '' every ::0::2 using ($0 - 0.3):4:(sprintf("%.1f", $4)) with labels offset 0,0.7 font ",9" notitle, \
     '' every ::0::2 using ($0 - 0.1):5:(sprintf("%.0f", $5)) with labels offset 0,0.7 font ",9" notitle, \
     '' every ::0::2 using ($0 + 0.1):6:(sprintf("%.1f", $6)) with labels offset 0,0.7 font ",9" notitle, \
     '' every ::0::2 using ($0 + 0.3):7:(sprintf("%.0f", $7)) with labels offset 0,0.7 font ",9" notitle
unset multiplot
