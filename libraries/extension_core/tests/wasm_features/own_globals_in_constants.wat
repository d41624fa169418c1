;; Constant expressions that read the module's own immutable globals defined before them: the
;; initializers of later globals (numbers and function references) and the offsets of a data
;; and an element segment.
(module
  (memory (export "memory") 1)
  (table 4 funcref)
  (func $alloc (export "vexo_alloc") (param i32 i32) (result i32) (i32.const 0))
  (global $page i32 (i32.const 16))
  (global $twice i32 (i32.mul (global.get $page) (i32.const 2)))
  (global $scale f64 (f64.const 0.5))
  (global $scale_too f64 (global.get $scale))
  (global $allocator funcref (ref.func $alloc))
  (global $allocator_too funcref (global.get $allocator))
  (data (global.get $twice) "data")
  (elem (i32.sub (global.get $page) (i32.const 15)) $alloc)
  (func (export "run") (param i32 i32 i32) (result i32)
    (i32.add (global.get $twice) (i32.trunc_f64_s (global.get $scale_too)))))
