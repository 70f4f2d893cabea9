; A counter passed round the ring, one hop a turn, until it reaches `limit`,
; which the user of this file defines before it (`limit = N`); then the
; machine holding it sends it to the monitor. For the tests of long runs.
        in me
        in x
        jnz me, #wait
        add #0, #0, y
        jz #0, #send
wait:   in x
        eq x, #-1, t
        jnz t, #wait
        in y
        lt y, #limit, t
        jz t, #report
        add y, #1, y
send:   add me, #1, to
        eq to, #50, t
        jz t, #emit
        add #0, #0, to
emit:   out to
        out #1
        out y
        jz #0, #wait
report: out #255
        out #1
        out y
        jz #0, #wait
me: .word 0
x: .word 0
y: .word 0
to: .word 0
t: .word 0
