#!/usr/bin/env bash
# Writes the starting corpora in corpus/ anew: a few tiny valid and broken
# inputs per harness. Needs printf and the zstd command-line tool.
set -euo pipefail
cd "$(dirname "$0")"
rm -rf corpus
mkdir -p corpus/{recovery,sample_log_file,sample_log_readers,sample_log_content,dictionary_file,writer_round_trip,size_option,state_packet,state_stream_receiver,state_stream_pair,c_api,state_packet_dictionary}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

magic='MSMP1\0'
# zstd is given files, not pipes, so that each frame records its size.
frame() { printf "$1" >"$tmp/in"; zstd -q -c "${@:2}" "$tmp/in"; }

# sample_log_file: whole files.
d=corpus/sample_log_file
frame "$magic" >$d/magic_only
frame "$magic"'\0\0\0\3abc\0\0\0\0' >$d/two_records
{ frame "$magic"'\0\0'; frame '\0\3abc\0\0\0\0'; } >$d/split_in_length
head -c -1 $d/two_records >$d/cut_short
{ cat $d/magic_only; printf 'x'; } >$d/stray_byte
printf "$magic"'\0\0\0\1z' >$d/not_compressed
frame "$magic"'\0\0\0\5ab' >$d/record_past_end
frame 'MSMP2\0' >$d/wrong_magic

# sample_log_readers: the same whole files, and the shapes where reading as a
# stream may differ: a bad magic before a zstd error, a frame without its
# size, an empty sample at the end.
d=corpus/sample_log_readers
cp corpus/sample_log_file/* $d/
{ frame 'MSMP2\0\0\0\0\1a'; printf 'not zstd'; } >$d/bad_magic_then_garbage
{ frame 'MSMP2\0'; head -c 9 corpus/sample_log_file/two_records; } >$d/bad_magic_then_cut
printf "$magic"'\0\0\0\3abc\0\0\0\0' | zstd -q -c >$d/no_content_size
# recovery: whole files, unfinished, cut and damaged ones among them.
d=corpus/recovery
cp corpus/sample_log_file/{two_records,cut_short,stray_byte,wrong_magic} $d/
frame "$magic"'\0\0\0\3abc\0\0\0\2de' --no-check >$d/no_checksum
frame "$magic"'\0\0\0\3abc\0\0\0\2de' --no-content-size >$d/no_size
head -c -5 $d/no_size >$d/unfinished
{ frame "$magic"'\0\0\0'; frame '\3abc\0\0\0\1'; head -c -2 $d/no_size; } >$d/frames_then_cut
sed 's/abc/abd/' $d/two_records >$d/changed_byte
# A frame made by hand: a header that records 260 content bytes, then one raw
# last block of 19 bytes.
printf '\50\265\57\375\140\4\0\231\0\0'"$magic"'\0\0\0\3ab\0\0\140\60\0\0\267*c\0\0\0\2d' \
  >$d/raw_block_short_of_its_size
{ cat corpus/sample_log_file/split_in_length; head -c 3 $d/no_size; } >$d/cut_in_a_magic
# By hand too: 15 content bytes recorded, a raw block of 13, then one of 4.
printf '\50\265\57\375\40\17\150\0\0'"$magic"'\0\0\0\3abc\41\0\0\0\0\0\0' \
  >$d/raw_block_past_its_size
# A frame that records a byte and ends in an empty block, which zstd's stream
# decoder takes and a decoder given the whole frame refuses, then a log.
{ printf '\50\265\57\375\40\1\1\0\0'; cat $d/two_records; } \
  >$d/empty_block_short_of_its_size
# The same, recording 200,000 bytes: more than a stream decoder's output
# buffer, so that readers decode the frame as a stream, and take it.
{ printf '\50\265\57\375\240\100\15\3\0\1\0\0'; cat $d/two_records; } \
  >$d/empty_block_past_a_stream_buffer
# Found by the fuzzer, kept as found: a frame whose blocks deliver more than
# its header records, until its end refuses them.
base64 -d >$d/blocks_past_the_recorded_size <<'B64'
KLUv/SQJSQAATVNNUDEAAAAAgo8mSCi1L/0AAAAAAIAAAMoAAAAAAAAAAAAAAAAAAAAAAAAA
AAAAAAAAAAAAAAAoAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA
AAAAAAAAAAAAAAAAAAAAAAAAAJkAAE1TTVAwAgAAAANhYmMAAAACZGUotS/9IBOZAABNU01Q
MQAAYQMCAGJjAAAAAmRlKLUv/SATmQAATVNNUDEAAGEDTVNNUDH6AAJkZSi1L/0gogAAAAAA
AAABAAAAAAAAAAAAAAAAAAA6AAAAAAAAAAAAAAAAAAAAAAAABAAAAAAAAAAAAAAAAAAAAAAA
AAAAAAAAAAAAAAAAAAAAAAAAAAAAogAAogAAAAAAAKIAAAAAAAAAAQAAAAAAAAAAAAAAAAAA
AAAAAAAAAAAAAAAAAAAAAAAAAAAAAKIAAAAAAAAAAQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA
AAAAAAAAAAAAADoAAAAAAAAAAAAAAACiAAAAAAAAAAEAAAAAAAAAAAAAAAAAAAAAAAAAAAAA
AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA
AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA
AAAAAAAAAKIAAAAAAAAAAQAAAAAAAAAAAAAAAAAAAAATmQAATVNNUDACAAAAA2FiYwAAAAJk
ZSi1L/0gE5kAAE1TAAAAAAQ=
B64
# And a frame of one empty compressed block, which zstd's stream decoder
# skips and a decoder given the whole frame refuses.
base64 -d >$d/empty_compressed_block <<'B64'
KLUv/SAABQAAKLUv/SQRiQAATVNNUDEAAAAAA2Ev/S/9AADhJgSa
B64
# And a raw block past a frame's recorded size, whose bytes go into the
# larger buffer that an earlier frame left, until it is full.
base64 -d >$d/raw_block_into_an_earlier_buffer <<'B64'
KLUv/SQJSQAATVNNUDEAAAAAgo8mSCi1L/0kBjIAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA
AAAAAAAoAAAAAAAAAAAAAAAAAJkAAE1TTWVRKk0YMLUqTQAAAAACZGVRAAAAKk0YMbUvADtj
/b8=
B64
# And an RLE block in a frame that records no content, which zstd reads
# given the frame whole, and refuses fed a byte at a time.
base64 -d >$d/rle_block_in_a_frame_of_no_content <<'B64'
KLUv/SAAAgAAAAEAACi1L/0kEYkAAE1TTVAxAAAAAANhYmMAAAAA4SYEmg==
B64
# And one whose blocks a decoder given the whole frame, trusting its size,
# reads otherwise than the stream decoder did.
base64 -d >$d/compressed_blocks_read_whole <<'B64'
KLUv/SQJSQAATVNNUDEAAAAAgo8mSCi1L/0AAAAAAJkAAE1TTVAwAgAAAANhYmMAAAACZGUo
tS/9IBOZAACrrE1QMQAAYQMCAGJjAAAAAmRlKLUv/SATmQAATVNNUDEAAGEDTVNNUDH6AAJk
ZSi1L/0gogAAAAAAAAABAABTTVAxAAAAABEAAAAAAAAAAAAAAAAAADoAAEEAAAAAAAEAAAAA
AAAAAAAAAAAAMQAAAAAAAAAAAAAAAAAAAAAAAAAEAAAAAAAAAAAAAAAAAACiAAAAAAAAAAEA
AAAAAAAAAAAA/wAAAgAAAAAAAAAAAAAAAAAABQAAAAAAAAAAogAAAAAAAAABAAAAAAAAAAAA
AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAACAAAAogAAAAAAAAABAAAAAAAAAAIAAAAAAAAAAAA6
AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA
AAAAogAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAABAAAAAE8qTRgAAAAAAAAAAAAAAAAAAAAA
AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE1QNA==
B64

# sample_log_content: settings byte, split bytes, content.
d=corpus/sample_log_content
printf '\0'"$magic" >$d/magic_only
printf '\1\13'"$magic"'\0\0\0\3abc\0\0\0\0' >$d/two_frames
printf '\13\3\7\20'"$magic"'\0\0\0\1a\0\0\0\1b\0\0\0\1c\0\0\0\1d' >$d/four_frames_limit_2
printf '\0'"$magic"'\377\377\377\377' >$d/largest_length
printf '\0MSMP1' >$d/five_bytes
printf '\0'"$magic"'\0\0' >$d/cut_length

# dictionary_file: whole files.
d=corpus/dictionary_file
raw='\67\244\60\354dictionary content dictionary content'
printf "$raw" >$d/raw
frame "$raw" --ultra -22 >$d/packed
{ cat $d/packed; cat $d/packed; } >$d/two_frames
head -c 4 $d/packed >$d/frame_magic_only
printf '\50\265\57' >$d/three_bytes
{ cat $d/packed; printf '\0'; } >$d/stray_byte

# writer_round_trip: minimum (two bytes), then length-prefixed samples.
d=corpus/writer_round_trip
printf '\0\0\3\0abc\0\0' >$d/minimum_0
printf '\12\0\11\0%s\12\0%s' 123456789 123456789A >$d/minimum_10
printf '\0\2\1\0x' >$d/closed_by_destruction
printf '\377\1' >$d/no_samples

# size_option: the option's text.
d=corpus/size_option
while read -r name text; do
  printf -- "$text" >"$d/$name"
done <<'TEXTS'
default 65536
blank_plus \40+42
minus_one -1
zero 0
largest 18446744073709551615
one_past_largest 18446744073709551616
unit_suffix 12k
exponent 1e6
hexadecimal 0x10
trailing_blank 7\40
empty
plus_alone +
minus_alone -
all_white_space \t\n\v\f\r9
minus_zero \40-0
jobs_bound 4096
jobs_above_bound 4097
TEXTS

# state_packet: a byte choosing the dictionary (bit 0) and the limit (bits
# 1-3: 0, 1, 16, 64, 300, 1024, 4096, 65536 bytes), then the packet. Packets
# are zstd frames without their magic, made with the harness's raw-content
# dictionary.
d=corpus/state_packet
printf '{"tick":0,"player":1,"position":[0,0,0],"velocity":[0,0,0],"health":100}' \
  >"$tmp/dict"
packet() { frame "$1" -D "$tmp/dict" --no-dictID --no-check | tail -c +5; }
# Limit 4096, raw dictionary, unless the name says otherwise.
{ printf '\14'; packet ''; } >$d/empty_state
{ printf '\14'; packet '{"tick":7,"player":2,"position":[1,5,0],"velocity":[0,0,1],"health":90}'; } >$d/state
{ printf '\15'; packet '{"tick":7,"player":2}'; } >$d/trained_dictionary
{ printf '\4'; packet '0123456789abcdef'; } >$d/limit_16_at_limit
{ printf '\4'; packet '0123456789abcdefg'; } >$d/limit_16_over_limit
{ printf '\14'; printf 'state of unknown size' | zstd -q -c -D "$tmp/dict" --no-check | tail -c +5; } >$d/no_content_size
{ cat $d/state; printf 'x'; } >$d/stray_byte
head -c -1 $d/state >$d/cut_short
printf '\14\340\377\377\377\377\377\377\377\377\1\0\0' >$d/claim_of_2_to_64_minus_1
printf '\14' >$d/empty_packet

# Delta packets: bit 4 of the first byte set, a 2-byte little-endian baseline
# length, the baseline, then the packet, made with 8 zero bytes and the
# baseline as zstd's prefix (--patch-from).
base='{"tick":6,"player":2,"position":[1,4,0],"velocity":[0,1,1],"health":90}'
printf '%s' "$base" >"$tmp/base"
delta() {
  printf "$1" >"$tmp/in"
  { head -c 8 /dev/zero; cat "$2"; } >"$tmp/history"
  zstd -q -c --patch-from="$tmp/history" --no-check "$tmp/in" | tail -c +5
}
length() { printf "\\$(printf %o $(($1 & 255)))\\$(printf %o $(($1 >> 8)))"; }
{ printf '\34'; length ${#base}; printf '%s' "$base"; delta '{"tick":7,"player":2,"position":[1,5,0],"velocity":[0,1,1],"health":90}' "$tmp/base"; } >$d/delta_state
{ printf '\35'; length ${#base}; printf '%s' "$base"; delta '{"tick":7}' "$tmp/base"; } >$d/delta_trained_dictionary
{ printf '\34\0\0'; packet 'no baseline at all'; } >$d/delta_empty_baseline
{ cat $d/delta_state; printf 'x'; } >$d/delta_stray_byte
head -c -1 $d/delta_state >$d/delta_cut_short
{ printf '\34'; length 3; printf 'abc'; packet 'against another baseline'; } >$d/delta_wrong_baseline
magic_base='\67\244\60\354'"$base"
printf "$magic_base" >"$tmp/magic_base"
{ printf '\34'; length $(( ${#base} + 4 )); cat "$tmp/magic_base"; delta "$base" "$tmp/magic_base"; } >$d/delta_baseline_with_dictionary_magic
printf '\34\3\0abc\340\0\0\0\0\0\0\0\100\1\0\0' >$d/delta_claim_of_2_to_62

# state_stream_receiver: a byte choosing the receiver's history (bits 0-2:
# 0, 1, 2, 3, 8, 64, 256, 5 states), its limit (bits 3-5, as above) and how
# many states of the known stream it decoded first (bits 6-7: 0, 1, 3, 6),
# then datagrams, each a length byte and its bytes. Known state i is
# js i; stream headers are written by hand (docs/state_stream_format.md), the
# packets after them by zstd, with the raw-content dictionary above or
# against 8 zero bytes and the baseline.
d=corpus/state_stream_receiver
js() { printf '{"tick":%d,"player":1,"position":[%d,0,0],"velocity":[1,0,0],"health":100}' "$1" "$1"; }
octal() { printf "\\$(printf %o "$1")"; }
# header KIND SEQUENCE [DISTANCE]: kind 0 plain (its whole number, then
# the first 8 hex digits of the raw dictionary's id, c8abd609), 1 and 2
# delta, 3 patch.
header() {
  octal $(( $1 << 6 | ($2 >> 8 & 63) )); octal $(( $2 & 255 ))
  if [ "$1" = 0 ]; then
    local high=$(( $2 >> 14 )) bytes=0
    while [ $(( high >> (8 * bytes) )) != 0 ]; do bytes=$(( bytes + 1 )); done
    octal $(( bytes << 5 | 8 ))
    while [ "$bytes" -gt 0 ]; do
      bytes=$(( bytes - 1 )); octal $(( high >> (8 * bytes) & 255 ))
    done
    printf '\310\253\326\011'
  fi
  if [ "$1" = 1 ]; then octal "$3"; fi
  if [ "$1" = 2 ]; then octal $(( $3 >> 8 )); octal $(( $3 & 255 )); fi
  if [ "$1" = 3 ]; then
    if [ "$3" -lt 256 ] && [ "$3" != 0 ]; then octal "$3"
    else printf '\0'; octal $(( $3 >> 8 )); octal $(( $3 & 255 )); fi
  fi
}
plain_of() { packet "$(js "$1")"; }
delta_of() { js "$2" >"$tmp/baseline"; delta "$(js "$1")" "$tmp/baseline"; }
# datagram: its bytes on standard input, written with their length first.
datagram() { cat >"$tmp/datagram"; octal "$(wc -c <"$tmp/datagram")"; cat "$tmp/datagram"; }
# History 64, limit 4096, 3 states decoded (0 to 2) unless the name says.
{ printf '\265'; { header 1 3 1; delta_of 3 2; } | datagram; } >$d/next_delta
{ printf '\265'; { header 0 3; plain_of 3; } | datagram; } >$d/next_plain
{ printf '\265'; { header 0 1; plain_of 1; } | datagram
  { header 1 3 1; delta_of 3 2; } | datagram; } >$d/late_repeat_then_delta
{ printf '\265'; { header 1 3 1; delta_of 3 2; } | datagram
  { header 1 4 1; delta_of 4 3; } | datagram; } >$d/two_deltas
{ printf '\261'; { header 1 3 2; delta_of 3 1; } | datagram; } >$d/history_1_evicted_baseline
{ printf '\260'; { header 1 3 1; delta_of 3 2; } | datagram; } >$d/history_0
{ printf '\215'; { header 0 3; plain_of 3; } | datagram; } >$d/limit_16_too_large
{ printf '\365'; { header 2 6 3; delta_of 6 3; } | datagram; } >$d/six_decoded_long_distance
{ printf '\265'; { header 1 3 0; delta_of 3 2; } | datagram; } >$d/zero_distance
{ printf '\265'; { octal 64; octal 3; } | datagram; } >$d/truncated_header
{ printf '\265'; { header 1 3 1; delta_of 3 2; } | head -c 12 | datagram; } >$d/delta_cut_short
# Patches against state 2: empty, one run, a longer state, a shorter one, a
# run past the end, a long-form distance, bytes cut short.
{ printf '\265'; header 3 3 1 | datagram; } >$d/patch_empty
{ printf '\265'; { header 3 3 1; printf '\0\11\1\063'; } | datagram; } >$d/patch_one_run
{ printf '\265'; { header 3 3 1; printf '\6\0\0'; } | datagram; } >$d/patch_longer
{ printf '\265'; { header 3 3 1; printf '\11'; } | datagram; } >$d/patch_shorter
{ printf '\265'; { header 3 3 1; printf '\0\177\1x'; } | datagram; } >$d/patch_past_the_end
{ printf '\265'; { header 3 3 0; printf '\0\1\0\1\1y'; } | datagram; } >$d/patch_long_distance
{ printf '\265'; { header 3 3 1; printf '\0\1\5ab'; } | datagram; } >$d/patch_cut_short
# A plain packet of another dictionary, one of the first format, one far
# ahead, and a stale delta.
{ printf '\265'; { octal 0; octal 3; printf '\10\0\0\0\0'; plain_of 3; } | datagram; } >$d/plain_of_another_dictionary
{ printf '\265'; { octal 0; octal 3; plain_of 3; } | datagram; } >$d/plain_of_the_first_format
{ printf '\265'; { header 0 100000; plain_of 3; } | datagram
  { header 1 2 1; delta_of 2 1; } | datagram; } >$d/plain_far_ahead_then_stale_delta
# Across the wire's wrap: state 16383, then 16384 against it.
{ printf '\265'; { header 0 16383; plain_of 3; } | datagram
  { header 1 0 1; delta_of 4 3; } | datagram; } >$d/wrap

# state_stream_pair: a byte choosing the dictionary (bits 0-1), another
# dictionary for the receiver (bit 2), the histories (bits 3-5) and the limit
# (bits 6-7), a byte choosing the states' shape (bits 0-2) and the delta
# level (bits 3-5), then operations (state_stream_pair_fuzzer.cpp): 0 sends,
# 2 delivers the oldest in flight, 3 K delivers the Kth, 4 K loses one, 5 K
# replays a packet sent, 6 delivers the oldest acknowledgement, 7 loses one,
# 8 asks for plain, 9 loses a burst (argument 1: 8191, 2: 8192, 3: 8193),
# 10 damages a packet, 11 makes a hostile patch, 12 a datagram, 13 restarts
# the receiver, 14 acknowledges any state, 15 renumbers a plain packet; the
# high 4 bits are each one's argument.
d=corpus/state_stream_pair
step='\0\2\6'
printf '\0\0'"$step$step$step$step$step$step" >$d/clean
printf '\0\1''\60''\3\2''\4\0''\2''\6''\0''\2''\26\1''\0''\5\1''\2''\6' >$d/lossy_reordered
printf '\70\1'"$step$step$step"'\31'"$step$step" >$d/burst_8191_wide_history
printf '\70\1'"$step$step$step"'\51'"$step$step" >$d/burst_8192_wide_history
printf '\70\1'"$step$step$step"'\11'"$step$step" >$d/burst_8190_wide_history
printf '\0\1'"$step$step$step"'\31'"$step$step" >$d/burst_8191
printf '\0\1'"$step$step"'\71'"$step"'\5\0'"$step" >$d/stale_plain_replayed
printf '\0\0'"$step$step"'\73\1\1\2\0\2\2ab\5\1c\377\0''\33\0\0\40\1\4\0\0\0\0\0''\13\1\1\1' >$d/hostile_patches
printf '\0\0'"$step$step$step"'\15\0\2\10'"$step$step" >$d/restart_and_plain
printf '\4\0'"$step$step$step" >$d/another_dictionary
printf '\0\0'"$step"'\0''\12\0\5\1''\32\1\3\7''\52\0\4\4''\112\1\2\3xyz' >$d/damaged
printf '\0\0''\60\2\2\2\2''\26\2''\6''\6''\0\2\6' >$d/acknowledgements_out_of_order
printf '\0\0'"$step"'\10\0\2''\17\0\100'"$step" >$d/plain_renumbered
printf '\0\5'"$step"'\20\7\2\6''\40\3\2\6''\60\1\4ABCD\2\6' >$d/edited_states
printf '\0\4'"$step$step$step" >$d/empty_states
printf '\100\3'"$step"'\360\2\6' >$d/limit_64
printf '\0\0'"$step"'\14\5\300\1\1\1\0' >$d/made_up_datagram
printf '\0\0'"$step$step"'\216\0\1''\16\0\1'"$step" >$d/acknowledgements_of_any_state

# c_api: a byte choosing the dictionary, level and limit, one the history,
# one keeping the dictionary handle, then operations (c_api_fuzzer.cpp).
d=corpus/c_api
# Raw content, level 3, limit 4096, history 64: a packet each way, a stream
# of two states with an acknowledgement between, the bounds, a log written
# and read, a dictionary file loaded, null handles and null outputs.
printf '\301\5\0''\0\0\0\2''\2\1\0\0\2''\4\2\0\2''\6\1\0\0\2''\5\0\1''\4\4\0\2''\6\1\1\0\2''\10\1\0\20''\11\0\0\0''\11\1\0\0''\11\3''\12''\13\3abc\0''\14\0\0\0\0''\15' \
  >$d/every_call
# The server: two clients added, a state published and served to each
# (one into a buffer one byte short), an acknowledgement, a request for a
# plain packet, a client removed and served; then a packet's kind and a
# request for a plain packet from the sender.
printf '\301\5\0''\16\0''\16\0''\16\71\0\0\0\2''\16\71\1\0\0\1''\16\11\0''\16\21\1''\16\1\1''\16\31\1''\4\0\0\2''\17\0\2' >$d/server
# A delta packet against a state that the sender takes as acknowledged and
# the receiver never decoded.
printf '\301\5\0''\4\0\0\2''\5\0\0''\4\2\0\2''\6\1\1\0\2' >$d/unknown_baseline
# Trained, level 1, limit 64, history 0, the dictionary handle freed first:
# null buffers of size 0 and of other sizes, a capacity of 0.
printf '\146\0\1''\0\1\7\0''\1\0\2\3\2''\4\1\1\0''\7\0\2AB\0''\3\1\0\2\0\4\1' >$d/null_buffers
# Dictionary bytes from the input: a level out of range, and a dictionary
# in zstd's format whose tables are not tables.
printf '\27\4ABCD\0' >$d/level_out_of_range
printf '\303\10\67\244\60\354\1\2\3\4\5\0''\0\0\0\2' >$d/refused_dictionary

# state_packet_dictionary: a byte choosing the level (bits 0-2) and zstd's
# dictionary magic before the bytes (bit 3), a 2-byte little-endian length,
# the dictionary's bytes, then a state.
d=corpus/state_packet_dictionary
mkdir -p "$tmp/samples"
for i in $(seq 0 199); do js "$i" >"$tmp/samples/$i"; done
zstd -q --train "$tmp"/samples/* --maxdict=1024 -o "$tmp/trained.dict"
with_length() { length "$(wc -c <"$1")"; cat "$1"; }
{ printf '\0'; with_length "$tmp/dict"; js 7; } >$d/raw_content
{ printf '\0'; with_length "$tmp/trained.dict"; js 7; } >$d/trained
{ printf '\3'; with_length "$tmp/trained.dict"; js 8; } >$d/trained_level_9
{ printf '\0\0\0'; js 7; } >$d/empty
{ printf '\10\4\0\1\2\3\4'; js 7; } >$d/magic_and_no_tables
{ printf '\5'; with_length "$tmp/dict"; } >$d/level_out_of_range
