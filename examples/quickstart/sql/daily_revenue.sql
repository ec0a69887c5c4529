-- Revenue per day.
CREATE OR REPLACE TABLE daily_revenue AS
SELECT order_date, count(*) AS orders, sum(amount)::DECIMAL(18, 2) AS revenue
FROM orders_clean
GROUP BY order_date
ORDER BY order_date;
