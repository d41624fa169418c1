;; A 64-bit memory beside the exported 32-bit one: 64-bit addresses, size and growth.
(module
  (memory (export "memory") 1)
  (memory $wide i64 1)
  (data (memory $wide) (i64.const 16) "z")
  (func (export "vexo_alloc") (param i32 i32) (result i32) (i32.const 0))
  (func (export "run") (param i32 i32 i32) (result i32)
    (drop (memory.grow $wide (i64.const 1)))
    (i32.add (i32.load8_u $wide (i64.const 16)) (i32.wrap_i64 (memory.size $wide)))))
