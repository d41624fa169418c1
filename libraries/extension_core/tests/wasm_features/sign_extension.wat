;; The sign-extension operators.
(module
  (memory (export "memory") 1)
  (func (export "vexo_alloc") (param i32 i32) (result i32) (i32.const 0))
  (func (export "run") (param i32 i32 i32) (result i32)
    (i32.add (i32.extend8_s (local.get 0))
             (i32.wrap_i64 (i64.extend32_s (i64.extend_i32_u (local.get 1)))))))
