;; Relaxed SIMD: a fused multiply-add and a relaxed truncation.
(module
  (memory (export "memory") 1)
  (func (export "vexo_alloc") (param i32 i32) (result i32) (i32.const 0))
  (func (export "run") (param i32 i32 i32) (result i32)
    (i32x4.extract_lane 0
      (i32x4.relaxed_trunc_f32x4_s
        (f32x4.relaxed_madd (f32x4.splat (f32.const 1)) (f32x4.splat (f32.const 2))
                            (f32x4.splat (f32.const 3)))))))
