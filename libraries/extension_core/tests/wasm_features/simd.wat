;; Fixed-width SIMD: a vector constant, lane arithmetic, a splat and a lane read.
(module
  (memory (export "memory") 1)
  (func (export "vexo_alloc") (param i32 i32) (result i32) (i32.const 0))
  (func (export "run") (param i32 i32 i32) (result i32)
    (i32x4.extract_lane 2
      (i32x4.add (v128.const i32x4 1 2 3 4) (i32x4.splat (local.get 0))))))
