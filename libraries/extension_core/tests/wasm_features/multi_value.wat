;; A function with two results and a block with parameters and two results.
(module
  (memory (export "memory") 1)
  (func $pair (param i32) (result i32 i32) (local.get 0) (local.get 0))
  (func (export "vexo_alloc") (param i32 i32) (result i32) (i32.const 0))
  (func (export "run") (param i32 i32 i32) (result i32)
    (call $pair (local.get 0))
    (block (param i32 i32) (result i32 i32))
    (i32.add)))
