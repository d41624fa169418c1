;; Threads: a shared second memory with a wait and a notify, and atomic read-modify-write on the
;; exported, unshared memory.
(module
  (memory (export "memory") 1)
  (memory $shared 1 1 shared)
  (func (export "vexo_alloc") (param i32 i32) (result i32) (i32.const 0))
  (func (export "run") (param i32 i32 i32) (result i32)
    (drop (memory.atomic.wait32 $shared (i32.const 0) (i32.const 0) (i64.const 0)))
    (drop (memory.atomic.notify $shared (i32.const 0) (i32.const 1)))
    (atomic.fence)
    (i32.atomic.rmw.add (i32.const 0) (local.get 0))))
