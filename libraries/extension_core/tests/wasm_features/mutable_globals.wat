;; An exported mutable global that the entry point counts its calls in.
(module
  (memory (export "memory") 1)
  (global $calls (export "calls") (mut i32) (i32.const 0))
  (func (export "vexo_alloc") (param i32 i32) (result i32) (i32.const 0))
  (func (export "run") (param i32 i32 i32) (result i32)
    (global.set $calls (i32.add (global.get $calls) (i32.const 1)))
    (global.get $calls)))
