-- The warehouse as the nightly loader left it: every table exists, but
-- raw_orders holds a two-day-old load with only the first days of orders, and
-- nothing downstream has been built yet. vesk takes it from here.
CREATE OR REPLACE TABLE raw_orders AS
SELECT *, now() - INTERVAL 2 DAY AS loaded_at
FROM read_csv('data/orders.csv')
WHERE order_date < DATE '2026-03-04';

CREATE OR REPLACE TABLE orders_clean (
  order_id INTEGER, customer VARCHAR, order_date DATE, amount DECIMAL(10, 2));
CREATE OR REPLACE TABLE daily_revenue (
  order_date DATE, orders BIGINT, revenue DECIMAL(18, 2));
CREATE OR REPLACE TABLE customer_totals (
  customer VARCHAR, orders BIGINT, total DECIMAL(18, 2));
