; ring: a token travels round all fifty machines, five times over.
;
; Machine 0 starts round 1 by sending (1, 0) to machine 1. Every machine k
; from 1 to 49 that is handed (x, y) passes (x, y + k * x) on to machine
; k + 1, except machine 49, which sends it to the monitor at 255 instead. So
; round x adds x * (1 + 2 + ... + 49) = 1225 * x to y.
;
; When a round is done the network falls idle, and the monitor wakes machine
; 0 with the last pair it received. Machine 0 starts round x + 1 with it until
; five rounds have run; then it keeps still, the monitor finds the same Y
; twice in a row, and prints it.
;
; Output: 1225, the Y of round 1 (the first packet for the monitor), and
; 1225 * (1 + 2 + 3 + 4 + 5) = 18375.

rounds = 5

        in me                   ; boot: this machine's address
        in x                    ; boot: -1
        jz me, #start

relay:                          ; machines 1 to 49: wait for the token
        in x
        eq x, #-1, t            ; -1: an idle turn, nothing arrived
        jnz t, #relay
        in y
        mul me, x, t
        add y, t, y             ; y += me * x
        add me, #1, dest
        eq dest, #50, t
        jz t, #send
        add #255, #0, dest      ; machine 49 reports to the monitor
send:
        out dest
        out x
        out y
        jz #0, #relay

start:                          ; machine 0: round 1 ...
        out #1
        out #1
        out #0
wake:                           ; ... and one more at each wake-up
        in x
        eq x, #-1, t
        jnz t, #wake
        in y
        lt x, #rounds, t
        jz t, #wake             ; all rounds done: keep still
        add x, #1, x
        out #1
        out x
        out y
        jz #0, #wake

me:     .word 0
x:      .word 0
y:      .word 0
t:      .word 0
dest:   .word 0
