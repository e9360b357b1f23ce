# The cost curve: what holding N objects costs, from the CSV files that
# bench/run.sh --sweep and --wine-progress write.
#   gnuplot -e "dir='bench/results'" bench/plot.gp
if (!exists("dir")) dir = 'bench/results'
linux = dir.'/linux-sweep.csv'
wine = dir.'/wine-progress.csv'
have_linux = system('test -s '.linux.' && echo 1 || echo 0') + 0
have_wine = system('test -s '.wine.' && echo 1 || echo 0') + 0

set terminal pngcairo size 1650,520 font 'Sans,11'
set output dir.'/cost-curve.png'
set datafile separator ','
set datafile missing ''
set key top right box opaque font ',10'
set grid
set style line 1 lc rgb '#1f77b4' lw 2 pt 7 ps 1.2
set style line 2 lc rgb '#d62728' lw 2 pt 5 ps 0.5
set style line 3 lc rgb '#2ca02c' lw 2 pt 9 ps 1.2

set multiplot layout 1,3 margins 0.05,0.95,0.13,0.9 spacing 0.08

set title 'Time per mutex'
set logscale x
set logscale y
set format x '10^{%T}'
set xlabel 'mutexes held'
set ylabel 'microseconds per mutex'
plot_time = ''
if (have_linux) plot_time = plot_time."linux every ::1 using 2:3 with linespoints ls 3 title 'Linux: run / mutexes', linux every ::1 using 2:5 with linespoints ls 1 title 'Linux: each extra mutex'"
if (have_wine) plot_time = plot_time.(have_linux ? ', ' : '')."wine every ::2 using 2:(\$4 > 0 ? 1e6 / \$4 : NaN) with lines ls 2 title 'Wine: per 2 s window'"
eval('plot '.plot_time)

set title 'Memory per mutex'
unset logscale y
set yrange [0:700]
set ylabel 'bytes per mutex'
plot_memory = ''
if (have_linux) plot_memory = plot_memory."linux every ::1 using 2:11 with linespoints ls 1 title 'Linux kernel slab'"
if (have_wine) plot_memory = plot_memory.(have_linux ? ', ' : '')."wine every ::3 using 2:5 with lines ls 2 title 'Wine server, resident'"
eval('plot '.plot_memory)

set title 'Wine: a full run'
unset logscale x
set format x '%g'
set xlabel 'seconds'
set ylabel 'millions of mutexes held'
set y2tics
set y2label 'server resident size, GB'
set yrange [0:*]
set y2range [0:*]
set key top left
if (have_wine) {
    plot wine every ::1 using 1:($2 / 1e6) with lines ls 2 title 'mutexes held', \
         wine every ::1 using 1:($3 / 1048576) axes x1y2 with lines ls 1 dt 2 title 'server resident size'
} else {
    set label 1 'no Wine run in '.dir at graph 0.5,0.5 center
    set xrange [0:1]
    set yrange [0:1]
    plot -1 notitle
}
unset multiplot
