;; Float-to-int conversions that saturate instead of trapping.
(module
  (memory (export "memory") 1)
  (func (export "vexo_alloc") (param i32 i32) (result i32) (i32.const 0))
  (func (export "run") (param i32 i32 i32) (result i32)
    (i32.add
      (i32.trunc_sat_f32_s (f32.convert_i32_s (local.get 0)))
      (i32.wrap_i64 (i64.trunc_sat_f64_u (f64.const 1e300))))))
