;; Extended constant expressions: arithmetic in a global's initializer and in the offsets of a
;; data and an element segment.
(module
  (memory (export "memory") 1)
  (table 4 funcref)
  (global $base i32 (i32.add (i32.const 16) (i32.mul (i32.const 2) (i32.const 8))))
  (global $wide i64 (i64.sub (i64.const 10) (i64.const 3)))
  (func $alloc (export "vexo_alloc") (param i32 i32) (result i32) (global.get $base))
  (data (i32.sub (i32.const 64) (i32.const 32)) "data")
  (elem (i32.add (i32.const 1) (i32.const 2)) $alloc)
  (func (export "run") (param i32 i32 i32) (result i32)
    (i32.add (global.get $base) (i32.wrap_i64 (global.get $wide)))))
