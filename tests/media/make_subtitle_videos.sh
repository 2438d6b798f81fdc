#!/bin/sh
# make_subtitle_videos.sh OUT_DIR
# Writes the subtitle test videos into OUT_DIR: 75 s of footage each, 854x480
# at 15 frames a second, with subtitle_cues.srt muxed in as a soft subtitle
# track that the player renders itself.
#   calm.mkv   a photo-like still (soft colour fields) panning slowly
#   busy.mkv   bright shapes, white among them, moving right through the subtitle band
#   photo.mkv  a busy photo-like still (foliage-like detail) panning
# Nothing is written again while the stamp says these inputs made the files.
set -eu

out=${1:?usage: make_subtitle_videos.sh OUT_DIR}
here=$(cd "$(dirname "$0")" && pwd)
cues="$here/subtitle_cues.srt"
ffmpeg=${FFMPEG:-ffmpeg}

mkdir -p "$out"
stamp=$(cat "$0" "$cues" | sha256sum | cut -d' ' -f1)
if [ -f "$out/stamp" ] && [ "$(cat "$out/stamp")" = "$stamp" ]; then
    exit 0
fi
rm -f "$out/stamp"

W=854
H=480
FPS=15
SECONDS_LONG=75
# The footage is cut from a wider still: room for the pan.
PAN_W=2200

encode() {
    # $1: output name, $2: the filter chain; the rest: the footage's input arguments.
    name=$1
    chain=$2
    shift 2
    "$ffmpeg" -hide_banner -loglevel error -y "$@" -i "$cues" \
        -map 0:v -map 1:s -t "$SECONDS_LONG" -r "$FPS" -vf "$chain,setsar=1" \
        -c:v libx264 -preset ultrafast -crf 27 -pix_fmt yuv420p -g 30 \
        -c:s srt -metadata:s:s:0 language=eng -disposition:s:0 default \
        "$out/$name.tmp.mkv"
    mv "$out/$name.tmp.mkv" "$out/$name.mkv"
}

# Grey cloud texture: value noise at the octaves given (cells across the
# still), each up-scaled smoothly and laid over the last, then sharpened by
# the contrast. $1: name, $2: contrast, the rest: octaves as width:strength.
texture() {
    name=$1
    contrast=$2
    shift 2
    graph=""
    n=0
    for octave in "$@"; do
        cells=${octave%%:*}
        strength=${octave##*:}
        rows=$((cells * H / PAN_W + 4))
        graph="${graph}color=0x808080:s=${cells}x${rows},format=gray,noise=alls=${strength}:allf=u,scale=${PAN_W}:${H}:flags=bicubic,format=gray[o$n];"
        if [ "$n" -gt 0 ]; then
            graph="${graph}[t$((n - 1))][o$n]blend=all_mode=overlay,format=gray[t$n];"
        else
            graph="${graph}[o0]null[t0];"
        fi
        n=$((n + 1))
    done
    # A landscape's colours (warm ground, green, sky, shadow) under the texture.
    graph="${graph}[t$((n - 1))]eq=contrast=${contrast},format=gbrp[l];"
    graph="${graph}gradients=s=${PAN_W}x${H}:c0=0xd9a066:c1=0x4a7a3a:c2=0x8aa6c8:c3=0x6b4a2a:nb_colors=4:seed=3:duration=1,format=gbrp[k];"
    graph="${graph}[l][k]blend=all_mode=softlight,format=gbrp"
    "$ffmpeg" -hide_banner -loglevel error -y -f lavfi -i "$graph" -frames:v 1 "$out/$name.png"
}

# Calm: broad soft colour fields as in a landscape photograph, a slow pan.
texture calm_still 1.1 24:60 80:25
encode calm "crop=${W}:${H}:x='min(t*8\,${PAN_W}-${W})':y=0" \
    -loop 1 -framerate "$FPS" -i "$out/calm_still.png"

# Busy: bright boxes sweeping right over a dark ground, at the subtitle's
# height and through it, white ones in the subtitle's own fill; and a row of
# white rings outlined in black, drawn as the subtitle's letters are (an "o"
# of every size), moving right through the band.
graph="color=c=0x1c2633:s=${W}x${H}:r=${FPS},noise=alls=6:allf=t[v0];"
i=0
for box in \
    "white 140 40 360 300" "yellow 90 70 330 420" "0x66ddff 200 30 390 180" \
    "white 60 60 420 520" "0xff8844 120 50 300 260" "white 260 24 440 140" \
    "0xeeeeaa 80 90 350 600" "0x99ff99 150 36 410 340"; do
    set -- $box
    colour=$1 bw=$2 bh=$3 by=$4 speed=$5
    offset=$((i * 173))
    graph="${graph}color=c=${colour}:s=${bw}x${bh}:r=${FPS}[b$i];"
    graph="${graph}[v$i][b$i]overlay=x='mod(t*${speed}+${offset}\,${W}+${bw})-${bw}':y=${by}[v$((i + 1))];"
    i=$((i + 1))
done
# Ring k of every 110 pixels has radius 12, 19 or 26: white within 3.5 pixels
# of it, black out to 6.5.
ring="abs(hypot(mod(X\,110)-55\,Y-60)-(12+7*mod(floor(X/110)\,3)))"
white="if(lt(${ring}\,3.5)\,255\,0)"
graph="${graph}color=c=black@0:s=$((2 * W))x120:r=${FPS},format=rgba,"
graph="${graph}geq=r='${white}':g='${white}':b='${white}':a='if(lt(${ring}\,6.5)\,255\,0)',loop=loop=-1:size=1[rings];"
graph="${graph}[v$i][rings]overlay=x='mod(t*110\,${W})-${W}':y=355[busy];[busy]null"
encode busy "null" -f lavfi -i "$graph"

# Photo: foliage-like detail at every scale, bright and dark flecks
# everywhere (white ones among them), panning faster than the calm one.
texture photo_still 1.7 90:100 360:100 1100:70
encode photo "crop=${W}:${H}:x='min(t*18\,${PAN_W}-${W})':y=0" \
    -loop 1 -framerate "$FPS" -i "$out/photo_still.png"

echo "$stamp" > "$out/stamp"
