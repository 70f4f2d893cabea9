; quiet: a token hops among the machines and never reaches the monitor.
;
; Machine 0 sends the count 200 to machine 7. Each machine that is handed a
; count n > 0 passes n - 1 on to the machine seven places further round the
; network (modulo 50, so never to itself); the machine handed 0 keeps it.
; That is 201 packets among all fifty machines, none addressed to 255. Then
; the network falls idle while the monitor's store still holds (0, 0): its Y
; equals the Y it last handed to machine 0 (none yet, so 0), and the monitor
; prints 0 and ends the program without a wake-up.
;
; Output: 0.

        in me                   ; boot: this machine's address
        in x                    ; boot: -1
        jz me, #start

wait:
        in x                    ; -1 on idle turns, else the sender
        eq x, #-1, t
        jnz t, #wait
        in n
        jz n, #wait             ; count 0: keep the token
        add n, #-1, n
pass:
        add me, #7, dest
        lt dest, #50, t
        jnz t, #send
        add dest, #-50, dest
send:
        out dest
        out me                  ; X: who sends
        out n                   ; Y: the count
        jz #0, #wait

start:
        add #200, #0, n
        jz #0, #pass

me:     .word 0
x:      .word 0
n:      .word 0
t:      .word 0
dest:   .word 0
