;; A struct type and an array type, which the validator accepts and the guest interface check
;; refuses.
(module
  (type $point (struct (field i32) (field (mut i64))))
  (type $row (array (mut f64)))
  (memory (export "memory") 1)
  (func (export "vexo_alloc") (param i32 i32) (result i32) (i32.const 0))
  (func (export "run") (param i32 i32 i32) (result i32) (i32.const 0)))
