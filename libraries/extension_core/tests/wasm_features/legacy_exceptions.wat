;; The legacy exception form, try with catch_all, which stays disabled.
(module
  (memory (export "memory") 1)
  (func (export "vexo_alloc") (param i32 i32) (result i32) (i32.const 0))
  (func (export "run") (param i32 i32 i32) (result i32)
    (try (do (nop)) (catch_all (nop)))
    (i32.const 0)))
