; chatter: every packet that reaches the monitor while its store is empty is
; printed, and a store holding (0, 0) counts as empty.
;
; Machines 1, 2 and 3 each send (0, 0) to the monitor on their first turn:
; three lines of 0, and the store stays empty. Machine 4 then sends (4, 44):
; printed, and the store is full. The network falls idle, and the monitor
; wakes machine 0 with (4, 44). Machine 0 answers each wake-up (x, y):
;   (4, 44)  with (0, 0):  stored silently, since the store was full;
;                          now it is empty again
;   (0, 0)   with (9, 99): printed, since the store was empty
;   (9, 99)  with nothing: at the next idle moment the monitor finds 99
;                          twice in a row and prints it.
;
; Output: 0, 0, 0, 44, 99, 99.

        in me                   ; boot: this machine's address
        in x                    ; boot: -1
        jz me, #answer
        lt me, #4, t
        jnz t, #heartbeat
        eq me, #4, t
        jnz t, #report
idle:
        in x
        jz #0, #idle

heartbeat:                      ; machines 1 to 3
        out #255
        out #0
        out #0
        jz #0, #idle

report:                         ; machine 4
        out #255
        out #4
        out #44
        jz #0, #idle

answer:                         ; machine 0
        in x
        eq x, #-1, t
        jnz t, #answer
        in y
        eq y, #44, t
        jnz t, #empty
        jz y, #full
        jz #0, #answer          ; anything else: keep still
empty:
        out #255
        out #0
        out #0
        jz #0, #answer
full:
        out #255
        out #9
        out #99
        jz #0, #answer

me:     .word 0
x:      .word 0
y:      .word 0
t:      .word 0
