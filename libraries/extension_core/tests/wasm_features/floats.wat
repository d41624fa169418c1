;; Floating-point arithmetic, comparison and conversion.
(module
  (memory (export "memory") 1)
  (func (export "vexo_alloc") (param i32 i32) (result i32) (i32.const 0))
  (func (export "run") (param i32 i32 i32) (result i32)
    (f64.lt (f64.sqrt (f64.promote_f32 (f32.mul (f32.const 1.5) (f32.convert_i32_s (local.get 0)))))
            (f64.const 100))))
